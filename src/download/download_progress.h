#pragma once
// The figures a download shows while its body arrives: the recent speed over
// the last 5 s, and the time left from the average speed of the whole body,
// held back while the recent speed lags far behind the average.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace norl {

using SteadyInstant = std::chrono::steady_clock::time_point;

struct ProgressFigures {
    std::uint64_t speed_bps = 0;
    std::optional<std::uint64_t> eta_seconds;
    bool eta_withheld = false;
};

class ProgressMeter {
public:
    ProgressMeter(SteadyInstant start, std::uint64_t start_written);

    // Takes the byte count after a piece was written.
    ProgressFigures add(SteadyInstant now, std::uint64_t written, std::optional<std::uint64_t> bytes_total);

private:
    SteadyInstant start_;
    std::uint64_t start_written_;
    std::deque<std::pair<SteadyInstant, std::uint64_t>> samples_;
    std::optional<SteadyInstant> slow_since_;
    std::optional<SteadyInstant> fast_since_;
    bool withheld_ = false;
};

}  // namespace norl
