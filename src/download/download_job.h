#pragma once
// The records of one download: the job, its state and the result of its
// SHA-256 check, as `downloads.json` holds them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/enum_names.h"

namespace norl {

// The largest file a job fetches: 1 TiB (2^40 bytes itself allowed).
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{1} << 40;

// Written in the jobs file by name, in this order.
enum class JobState : std::uint8_t {
    queued,
    connecting,
    getting,
    stalled,
    paused,
    offline,
    disk_full,
    cancelled,
    failed,
    interrupted,
    partial_vanished,
    hash_resume,
    checking,
    ready,
    mismatch,
    check_failed,
    unwatched,
    check_unavailable,
};

template <>
struct EnumNames<JobState> {
    static constexpr std::array<std::string_view, 18> kList = {
        "queued",    "connecting",  "getting", "stalled",     "paused",          "offline",
        "diskFull",  "cancelled",   "failed",  "interrupted", "partialVanished", "hashResume",
        "checking",  "ready",       "mismatch", "checkFailed", "unwatched",      "checkUnavailable",
    };
};

// The states of a job that is being worked on now: at most one job is meant
// to be in this set at a time.
bool in_active_set(JobState state);
// Active, or waiting to become so: queued behind another job, or held by a
// watcher until the network or the disk space comes back. A second pull of
// the same file joins such a job instead of starting another.
bool in_progress(JobState state);

enum class CheckVerdict : std::uint8_t { matched, mismatched, failed };

template <>
struct EnumNames<CheckVerdict> {
    static constexpr std::array<std::string_view, 3> kList = {"matched", "mismatched", "failed"};
};

struct CheckResult {
    CheckVerdict verdict = CheckVerdict::failed;
    std::optional<std::string> actual_sha256;
    std::optional<std::string> expected_sha256;
    std::uint64_t bytes_hashed = 0;
    std::string checked_at;
    bool operator==(const CheckResult&) const = default;
};

struct Job {
    std::string id;
    std::string program_id;
    std::string name;
    std::string file_name;
    std::string url;
    std::optional<std::string> expected_sha256;
    JobState state = JobState::queued;
    std::uint64_t bytes_done = 0;
    std::optional<std::uint64_t> bytes_total;
    std::uint64_t speed_bps = 0;
    std::optional<std::uint64_t> eta_seconds;
    bool eta_withheld = false;
    bool resumable = false;
    bool bytes_verified_on_disk = false;
    std::uint32_t strikes = 0;
    std::optional<std::uint32_t> resumed_at_pct;
    std::optional<std::string> queued_behind;
    std::optional<std::string> fail_reason;
    float check_progress = 0.0f;
    std::optional<CheckResult> check;
    bool handoff = false;
    bool new_version = false;
    std::optional<std::string> etag;
    std::string part_path;
    std::string final_path;
    std::optional<std::uint64_t> cleared_bytes;
    std::optional<std::string> library_model_id;
    bool managed = true;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> license_label;
    bool scan_flagged = false;
    bool operator==(const Job&) const = default;
};

}  // namespace norl
