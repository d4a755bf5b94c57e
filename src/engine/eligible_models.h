#pragma once
// The library models the local runtime may serve, and the place of the
// file-search embedding model.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The file-search model this build expects: its size and SHA-256 digest
// (the small BERT model that make_tiny_gguf --bert writes).
inline constexpr std::uint64_t kFileSearchModelBytes = 8843168;
inline constexpr std::string_view kFileSearchModelSha256 =
    "38080e9dbbe53d53345996fdd67f66d220f784577d573d7e3fc64be189d9782b";

// <data directory>/file-chat-model/<digest>.gguf
std::filesystem::path file_search_model_path(const std::filesystem::path& data_dir);

}  // namespace norl
