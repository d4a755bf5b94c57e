/*
 * Watches for another owner taking the profile over. A detached thread re-reads the marker file
 * every poll and compares it with the bytes read at start. A read that fails for want of
 * descriptors or memory is skipped. An absent file reads as an empty optional and counts as a
 * change when a marker existed at start. On a change the profile is given up and the process exits
 * with 0.
 */
#include "norl_mcp/takeover_watch.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/stored_file_caps.h"
#include "platform/private_files.h"
#include "platform/resource_shortage.h"
#include "platform/thread_start.h"

namespace norl {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

bool pauses_at_takeover(JobState state) {
    return state == JobState::queued || state == JobState::offline || state == JobState::disk_full;
}

[[noreturn]] void watch_takeover(const TakeoverWatch& watch) {
    while (true) {
        std::this_thread::sleep_for(kPollInterval);
        auto marker = read_takeover_marker(watch.data_dir);
        // An error skips this poll. An empty optional differs from start bytes that were present,
        // so deleting the marker also counts as a change.
        if (!marker || *marker == watch.start_content) continue;
        give_up_profile(watch);
        // Ends at once, without static destructors under threads that still run.
        std::_Exit(0);
    }
}

}  // namespace

Result<std::optional<std::string>> read_takeover_marker(const std::filesystem::path& data_dir) {
    auto bytes = read_private_file(data_dir / "mcp-takeover.json", kMaxTakeoverMarkerBytes);
    // Only a resource shortage becomes an error; any other read failure means no marker.
    if (!bytes && is_resource_shortage(bytes.error())) return std::unexpected(std::move(bytes).error());
    if (!bytes) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_start_takeover_marker(const std::filesystem::path& data_dir) {
    return read_through_brief_shortage([&] { return read_takeover_marker(data_dir); });
}

void give_up_profile(const TakeoverWatch& watch) {
    // The shared flag is set before the jobs are touched, so tokens stop being approved first.
    watch.closed->exchange(true);
    for (const Job& job : list_download_jobs(watch.downloads)) {
        pause_job(watch.downloads, job.id);
        auto now = find_job(watch.downloads, job.id);
        // The state is read again after pause_job. Only a job still queued, offline or disk-full
        // is set to paused directly.
        if (now && pauses_at_takeover(now->state)) set_job_state(watch.downloads, job.id, JobState::paused);
    }
    stop_local_runtime(watch.runtime);
}

Result<void> start_takeover_watcher(TakeoverWatch watch) {
    // The watch is moved into the lambda, so the detached thread owns its paths, handles and the
    // shared flag for the rest of the process.
    auto watcher = start_named_thread("norl-mcp-owner", [watch = std::move(watch)] { watch_takeover(watch); });
    if (!watcher) return fail("Could not watch the local profile owner.");
    watcher->detach();
    return {};
}

}  // namespace norl
