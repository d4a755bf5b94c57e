#pragma once
// The user's data directory as this process knows it: set once by the
// runtime child from its configuration, read by the parts that keep caches
// there. The MCP mode never sets it.
#include <filesystem>
#include <optional>

namespace norl {

// Keeps the first value; later calls change nothing.
void set_process_data_dir(const std::filesystem::path& path);
std::optional<std::filesystem::path> process_data_dir();

}  // namespace norl
