/*
 * Filters the library rows down to those the local runtime may serve and derives the API name each
 * one is served under. A row passes only if it is not flagged or mismatched, is verified, agrees
 * with any expected digest, and names an existing regular .gguf file whose header passes
 * check_gguf_model_file. The cheap field checks run before the file-system and header checks.
 */
#include "engine/eligible_models.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/utf8.h"
#include "engine/model_format.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"
#include "store/library.h"

namespace norl {

namespace fs = std::filesystem;

namespace {

bool is_digest_text(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

bool is_eligible(const ModelRow& row) {
    if (row.scan_flagged || row.import_check == "mismatched") return false;
    // App-managed rows depend on their checked flag; imported rows need a well-formed 64-hex-digit
    // sha256.
    if (row.app_managed ? !row.checked : !(row.sha256 && is_digest_text(*row.sha256))) return false;
    // Digests are compared ignoring ASCII case, so upper- and lower-case hex match.
    if (row.expected_sha256 && row.sha256 && !equals_ignoring_ascii_case(*row.expected_sha256, *row.sha256)) {
        return false;
    }
    std::string lower_path = ascii_lower(row.path);
    // The length check rejects a path that is only ".gguf".
    if (lower_path.size() <= 4 || !lower_path.ends_with(".gguf")) return false;
    fs::path path = row.path;
    if (has_nul(path)) return false;
    auto facts = path_facts(path);
    if (!facts || !facts->regular) return false;
    return check_gguf_model_file(path).has_value();
}

}  // namespace

std::string api_id_for_path(std::string_view path) {
    // When there is no '/', npos + 1 wraps to 0, so the whole string is the name; a backslash is
    // not treated as a separator.
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    std::string_view stem = name;
    std::size_t dot = name.rfind('.');
    // A leading dot stays part of the stem: ".hidden" stays ".hidden", and "model.Q4.gguf" gives
    // "model.Q4".
    if (dot != std::string_view::npos && dot != 0 && name != "..") stem = name.substr(0, dot);
    if (name == ".." || stem.empty() || !is_valid_utf8(stem)) stem = "local-model";
    std::string id;
    for (std::size_t i = 0; i < stem.size();) {
        unsigned char c = static_cast<unsigned char>(stem[i]);
        if (c >= 0x80) {
            // One replacement per character, not per byte.
            std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            id += '-';
            i += length;
            continue;
        }
        char lower = ascii_lower(static_cast<char>(c));
        bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '.' ||
                    lower == '_' || lower == '-';
        id += kept ? lower : '-';
        ++i;
    }
    return id;
}

std::vector<LocalModelEntry> eligible_local_models(const fs::path& data_dir) {
    auto library = read_library(data_dir);
    std::vector<LocalModelEntry> entries;
    if (!library) return entries;
    for (const ModelRow& row : library->models) {
        if (!is_eligible(row)) continue;
        entries.push_back({row.id, row.name, api_id_for_path(row.path),
                           row.app_managed ? "checked-download" : "local-import", row.path});
    }
    return entries;
}

fs::path file_search_model_path(const fs::path& data_dir) {
    return data_dir / "file-chat-model" / (std::string(kFileSearchModelSha256) + ".gguf");
}

}  // namespace norl
