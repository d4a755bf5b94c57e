#pragma once
// The library models the local runtime may serve, and the place of the
// file-search embedding model.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_search_model.h"

namespace norl {

struct LocalModelEntry {
    std::string id;
    std::string name;
    std::string api_id;  // the name the runtime child serves the model under
    std::string source;  // "checked-download" or "local-import"
    std::string path;
};

// In library order; an unreadable library gives an empty list. A row is left
// out silently when it is flagged, failed its re-check, is not verified, is
// not an existing GGUF file, or its header is refused.
std::vector<LocalModelEntry> eligible_local_models(const std::filesystem::path& data_dir);

// From the file stem: ASCII lower-cased, every character other than an
// ASCII letter, digit, ".", "_" or "-" replaced by one "-".
std::string api_id_for_path(std::string_view path);

// <data directory>/file-chat-model/<digest>.gguf
std::filesystem::path file_search_model_path(const std::filesystem::path& data_dir);

}  // namespace norl
