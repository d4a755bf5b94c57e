#pragma once
// Telling a failure of this machine from a failure of the file.
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/result.h"

namespace norl {

// True when a system call failed for want of descriptors or memory (EMFILE,
// ENFILE, ENOMEM): the same call may well succeed a moment later, and the
// failure says nothing about the file it was meant for.
inline bool is_resource_shortage(const Error& error) {
    return error.sys_errno == EMFILE || error.sys_errno == ENFILE || error.sys_errno == ENOMEM;
}

// A read that the start cannot do without, made again while it fails for
// want of descriptors or memory: such a shortage is usually brief. Up to
// ten reads 100 ms apart; when the shortage outlasts them, its failure.
template <class Read>
auto read_through_brief_shortage(Read read) -> decltype(read()) {
    constexpr int kReads = 10;
    constexpr auto kGap = std::chrono::milliseconds(100);
    auto result = read();
    for (int reads = 1; !result && is_resource_shortage(result.error()) && reads < kReads; ++reads) {
        std::this_thread::sleep_for(kGap);
        result = read();
    }
    return result;
}

}  // namespace norl
