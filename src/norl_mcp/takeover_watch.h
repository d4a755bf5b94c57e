#pragma once
// Another owner asks for the profile back by changing `mcp-takeover.json`.
// The watcher thread "norl-mcp-owner" compares the file's bytes every
// 100 ms; on any change it closes the endpoint to every token, pauses the
// downloads, stops the local runtime and ends the process with 0.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "download/download_manager.h"
#include "runtime_parent/runtime_parent.h"

namespace norl {

// The file's bytes, or none when it is absent or cannot be read. Fails when
// this machine could not read it for want of descriptors or memory: that
// says nothing about the file, so it is no change of owner.
Result<std::optional<std::string>> read_takeover_marker(const std::filesystem::path& data_dir);

// The bytes at start, with which the watcher compares every later read.
// A read that fails for want of descriptors or memory is made again a few
// times: taken as "no marker", it would make the first good read look like
// a change of owner. Fails when the shortage lasts.
Result<std::optional<std::string>> read_start_takeover_marker(const std::filesystem::path& data_dir);

struct TakeoverWatch {
    std::filesystem::path data_dir;
    RuntimeContext runtime;
    DownloadManager downloads;
    std::shared_ptr<std::atomic<bool>> closed;
    std::optional<std::string> start_content;
};

// Gives the profile up without ending the process: no token is approved any
// more, every job is paused (queued, offline and disk-full jobs at once)
// and the local runtime is stopped.
void give_up_profile(const TakeoverWatch& watch);

// Starts the watcher thread; it runs until the process ends.
Result<void> start_takeover_watcher(TakeoverWatch watch);

}  // namespace norl
