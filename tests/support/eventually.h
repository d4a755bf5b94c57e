#pragma once
// Polls a condition that another thread or process makes true, until it
// holds or the limit passes. The limit is generous: it only bounds a test
// that would otherwise hang, on a machine that may be very busy.
#include <chrono>
#include <thread>

namespace norl::testing {

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace norl::testing
