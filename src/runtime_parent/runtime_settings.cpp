#include "runtime_parent/runtime_settings.h"

#include <cerrno>

#include "core/json.h"
#include "core/stored_file_caps.h"
#include "platform/private_files.h"

namespace norl {

std::filesystem::path runtime_settings_path(const std::filesystem::path& data_dir) {
    return data_dir / "runtime-server.json";
}

Result<RuntimeSettings> runtime_settings_from_text(std::string_view text) {
    return read_json_as<RuntimeSettings>(TRY(parse_json(text)));
}

std::string runtime_settings_text(const RuntimeSettings& settings) { return dump_pretty(to_json_value(settings)); }

Result<RuntimeSettings> read_runtime_settings(const std::filesystem::path& data_dir) {
    auto text = read_private_file(runtime_settings_path(data_dir), kMaxRuntimeSettingsBytes);
    if (!text && text.error().sys_errno == ENOENT) return RuntimeSettings{};
    // Every start rewrites the file: one that could not be read would be
    // replaced by defaults, and the user's port and token lost with it.
    if (!text) return std::unexpected(std::move(text).error());
    return runtime_settings_from_text(*text).value_or(RuntimeSettings{});
}

Result<void> write_runtime_settings(const std::filesystem::path& data_dir, const RuntimeSettings& settings) {
    return atomic_write(runtime_settings_path(data_dir), runtime_settings_text(settings));
}

}  // namespace norl
