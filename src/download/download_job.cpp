#include "download/download_job.h"

#include <array>

namespace norl {
namespace {

constexpr std::array<std::string_view, 18> kJobStateNames = {
    "queued",      "connecting",      "getting",    "stalled",  "paused", "offline",
    "diskFull",    "cancelled",       "failed",     "interrupted", "partialVanished", "hashResume",
    "checking",    "ready",           "mismatch",   "checkFailed", "unwatched", "checkUnavailable",
};

constexpr std::array<std::string_view, 3> kVerdictNames = {"matched", "mismatched", "failed"};

template <class Enum, std::size_t N>
std::optional<Enum> enum_from_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<Enum>(i);
    return std::nullopt;
}

}  // namespace

std::string_view job_state_name(JobState state) { return kJobStateNames[static_cast<std::size_t>(state)]; }

bool in_active_set(JobState state) {
    switch (state) {
        case JobState::connecting:
        case JobState::getting:
        case JobState::stalled:
        case JobState::interrupted:
        case JobState::checking:
            return true;
        default:
            return false;
    }
}

bool in_progress(JobState state) {
    return in_active_set(state) || state == JobState::queued || state == JobState::offline ||
           state == JobState::disk_full;
}

std::optional<JobState> job_state_from_name(std::string_view name) {
    return enum_from_name<JobState>(kJobStateNames, name);
}

std::string_view check_verdict_name(CheckVerdict verdict) { return kVerdictNames[static_cast<std::size_t>(verdict)]; }

std::optional<CheckVerdict> check_verdict_from_name(std::string_view name) {
    return enum_from_name<CheckVerdict>(kVerdictNames, name);
}

}  // namespace norl
