#pragma once
// The fuzz input as an open file, as the parsers read models.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/unique_fd.h"

inline norl::UniqueFd fuzz_input_file(const std::uint8_t* data, std::size_t size) {
    norl::UniqueFd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
    if (!fd.valid()) std::abort();
    for (std::size_t written = 0; written < size;) {
        ssize_t n = ::write(fd.get(), data + written, size - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    return fd;
}
