/*
 * Turns readings of time and bytes written into a speed and an ETA for one transfer. Speed comes
 * from a window of about five seconds of samples, and the ETA from the average rate since the
 * start. The ETA is withheld after recent speed stays below half the average for over ten seconds.
 * It is shown again once recent speed holds at 80% or more of the average for five seconds.
 */
#include "download/download_progress.h"

#include <cmath>
#include <limits>

namespace norl {
namespace {

using std::chrono::seconds;

constexpr auto kSpeedWindow = seconds(5);
constexpr auto kSlowBeforeWithheld = seconds(10);
constexpr auto kFastBeforeShown = seconds(5);
constexpr auto kNoEtaBefore = seconds(15);

double seconds_between(SteadyInstant from, SteadyInstant to) {
    return std::chrono::duration<double>(to - from).count();
}

// Truncates towards zero into a u64, saturating at both ends.
std::uint64_t to_u64(double value) {
    // Also catches NaN, since NaN > 0 is false.
    if (!(value > 0)) return 0;
    // This is 2^64 as a double; any value at or above it would overflow the cast.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

ProgressMeter::ProgressMeter(SteadyInstant start, std::uint64_t start_written)
    : start_(start), start_written_(start_written) {}

ProgressFigures ProgressMeter::add(SteadyInstant now, std::uint64_t written, std::optional<std::uint64_t> bytes_total) {
    std::uint64_t remaining = bytes_total && *bytes_total > written ? *bytes_total - written : 0;

    // The pruning below keeps at least two samples, so the window can have a span.
    samples_.emplace_back(now, written);
    while (samples_.size() >= 3 && now - samples_.front().first > kSpeedWindow) samples_.pop_front();

    double elapsed = seconds_between(start_, now);
    double average = elapsed > 0 ? static_cast<double>(written - start_written_) / elapsed : 0;
    const auto& [oldest_time, oldest_written] = samples_.front();
    const auto& [newest_time, newest_written] = samples_.back();
    // With one sample, or equal times, the window has no span, so recent falls back to the
    // average.
    double recent = oldest_time < newest_time ? (static_cast<double>(newest_written) - static_cast<double>(oldest_written)) /
                                                    seconds_between(oldest_time, newest_time)
                                              : average;

    if (average > 0 && recent < 0.5 * average) {
        if (!slow_since_) slow_since_ = now;
        fast_since_.reset();
        if (now - *slow_since_ > kSlowBeforeWithheld) withheld_ = true;
    } else {
        slow_since_.reset();
        if (recent >= 0.8 * average && !fast_since_) fast_since_ = now;
    }
    if (withheld_ && fast_since_ && now - *fast_since_ >= kFastBeforeShown) withheld_ = false;

    ProgressFigures figures;
    figures.speed_bps = to_u64(recent);
    // No ETA in the first 15 s. Example: 900 MB left at an average of 30 MB/s gives 30 s.
    if (now - start_ >= kNoEtaBefore && average > 0) {
        if (withheld_) {
            figures.eta_withheld = true;
        } else {
            figures.eta_seconds = to_u64(std::ceil(static_cast<double>(remaining) / average));
        }
    }
    return figures;
}

}  // namespace norl
