#pragma once
// library.json: the user's model files, saved answers and deleted items.
// The desktop application is its main writer, so reading is lenient where the
// format allows (unknown keys skipped, optional keys defaulted, a leading
// byte order mark skipped) and strict elsewhere: a missing required key, a
// repeated key or a wrong type makes the whole file unreadable.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace norl {

struct ModelRow {
    std::string id;
    std::string name;
    std::string path;
    std::string added_at;
    bool checked = false;
    bool app_managed = false;
    std::string purpose;
    std::optional<std::string> license_label;
    bool scan_flagged = false;
    std::optional<std::string> sha256;
    std::optional<std::string> expected_sha256;
    std::optional<std::string> import_check;  // "matched", "mismatched" or the desktop application's own words
};

// Kept unchanged when this program rewrites the file.
struct AnswerRecord {
    std::uint32_t record_version = 0;
    std::string id;
    std::string question;
    std::string answer_snippet;
    std::string answer_text;
    std::string program_name;
    std::string saved_at;
    std::string source_chat_id;
    std::string source_message_id;
};

// Written as {"kind": "model" | "answer", "deletedAt", "item"}.
struct DeletedItem {
    std::string deleted_at;
    std::variant<ModelRow, AnswerRecord> item;
};

struct Library {
    std::uint32_t schema_version = 1;
    std::vector<ModelRow> models;
    std::vector<AnswerRecord> answers;
    std::vector<DeletedItem> deleted;
};

std::filesystem::path library_path(const std::filesystem::path& data_dir);

// A missing file (or data directory) gives an empty library whose
// schema_version is 0. A file that cannot be read fails with the system's
// error (and its errno); content that breaks the rules fails with the
// file's full path, ": " and what is wrong where (and no errno).
Result<Library> read_library(const std::filesystem::path& data_dir);

// Replaces library.json in one step after checking that the data directory is
// private; on failure the previous file stays as it was.
Result<void> write_library(const std::filesystem::path& data_dir, const Library& library);

// The file's text as write_library stores it.
std::string library_text(const Library& library);

}  // namespace norl
