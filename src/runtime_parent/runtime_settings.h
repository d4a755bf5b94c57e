#pragma once
// `runtime-server.json`: whether the local API is on, its port and bearer
// token, the model last asked for, and how the child is sized. The desktop
// application reads the same file (the token included), so it stays in the
// private data directory and is written only through the private-file rules.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace norl {

struct RuntimeSettings {
    bool enabled = false;
    std::uint16_t port = 11435;  // 0: the port the child reports
    std::optional<std::string> token;
    std::optional<std::string> model_id;  // a library row id
    std::uint32_t idle_minutes = 10;
    std::uint32_t max_concurrent = 8;
};

template <RecordOf<RuntimeSettings> R, class Visit>
void visit_fields(R& settings, Visit&& visit) {
    visit("enabled", settings.enabled, Presence::optional);
    visit("port", settings.port, Presence::optional);
    visit("token", settings.token, Presence::optional);
    visit("modelId", settings.model_id, Presence::optional);
    visit("idleMinutes", settings.idle_minutes, Presence::optional);
    visit("maxConcurrent", settings.max_concurrent, Presence::optional);
}

std::filesystem::path runtime_settings_path(const std::filesystem::path& data_dir);

// Keys in any order, unknown keys skipped, every key optional; a repeated
// key, a wrong type or a port outside 0..65535 fails the whole text.
Result<RuntimeSettings> runtime_settings_from_text(std::string_view text);

// Two-space indent, keys in their fixed order, absent texts as null, no
// final newline.
std::string runtime_settings_text(const RuntimeSettings& settings);

// All defaults when the file is missing or is not valid settings JSON; the
// reason when it exists but cannot be read (not private, not a regular file,
// too large, an I/O error).
Result<RuntimeSettings> read_runtime_settings(const std::filesystem::path& data_dir);

// Replaces the file atomically after checking that the folder is private.
Result<void> write_runtime_settings(const std::filesystem::path& data_dir, const RuntimeSettings& settings);

}  // namespace norl
