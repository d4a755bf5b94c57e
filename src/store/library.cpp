/*
 * Maps library.json to and from the Library record: visit_fields lists set the keys of model rows,
 * saved answers and the library, while deleted items use a reader and writer of their own for
 * their tagged kind. read_library turns a missing file into an empty library, strips a leading
 * byte order mark and prefixes any parse or record error with the file's path. write_library makes
 * sure the private data directory exists and replaces the file with one atomic write of the
 * pretty-printed text.
 */
#include "store/library.h"

#include <cerrno>
#include <string_view>

#include "core/json_record.h"
#include "core/stored_file_caps.h"
#include "platform/plain_files.h"
#include "platform/private_files.h"

namespace norl {

namespace fs = std::filesystem;

template <RecordOf<ModelRow> R, class Visit>
void visit_fields(R& row, Visit&& visit) {
    visit("id", row.id, Presence::required);
    visit("name", row.name, Presence::required);
    visit("path", row.path, Presence::required);
    visit("addedAt", row.added_at, Presence::required);
    visit("checked", row.checked, Presence::required);
    visit("appManaged", row.app_managed, Presence::required);
    visit("purpose", row.purpose, Presence::optional);
    visit("licenseLabel", row.license_label, Presence::optional);
    visit("scanFlagged", row.scan_flagged, Presence::optional);
    visit("sha256", row.sha256, Presence::optional);
    visit("expectedSha256", row.expected_sha256, Presence::optional);
    visit("importCheck", row.import_check, Presence::optional);
}

template <RecordOf<AnswerRecord> R, class Visit>
void visit_fields(R& answer, Visit&& visit) {
    visit("recordVersion", answer.record_version, Presence::required);
    visit("id", answer.id, Presence::required);
    visit("question", answer.question, Presence::required);
    visit("answerSnippet", answer.answer_snippet, Presence::required);
    visit("answerText", answer.answer_text, Presence::optional);
    visit("programName", answer.program_name, Presence::required);
    visit("savedAt", answer.saved_at, Presence::required);
    visit("sourceChatId", answer.source_chat_id, Presence::required);
    visit("sourceMessageId", answer.source_message_id, Presence::required);
}

template <RecordOf<Library> R, class Visit>
void visit_fields(R& library, Visit&& visit) {
    // Every library key is optional, so an empty object reads as a library with default values.
    visit("schemaVersion", library.schema_version, Presence::optional);
    visit("models", library.models, Presence::optional);
    visit("answers", library.answers, Presence::optional);
    visit("deleted", library.deleted, Presence::optional);
}

// A deleted item carries its kind as a tag that may stand anywhere in the
// object, and its time under "deletedAt" or the older "deleted_at".
bool read_json_value(const Json& value, DeletedItem& out, std::string& trail) {
    // On failure `trail` holds the path to the bad value, built from the inside out: a bad value
    // inside the item comes back with ".item" put in front of the nested trail.
    if (!value.is_object()) {
        trail = ": expected an object";
        return false;
    }
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) {
        trail = ".kind: missing or not a text";
        return false;
    }
    auto new_name = value.find("deletedAt");
    auto old_name = value.find("deleted_at");
    // Both keys present fails just as neither does; whichever is used, an error in it is reported
    // under ".deletedAt".
    if ((new_name == value.end()) == (old_name == value.end())) {
        trail = ".deletedAt: needs exactly one of deletedAt and deleted_at";
        return false;
    }
    auto at = new_name != value.end() ? new_name : old_name;
    if (!read_json_value(*at, out.deleted_at, trail)) {
        trail = ".deletedAt" + trail;
        return false;
    }
    auto item = value.find("item");
    if (item == value.end()) {
        trail = ".item: missing";
        return false;
    }
    bool ok = false;
    // emplace selects the variant alternative before the item is read into it.
    if (*kind == "model") {
        ok = read_json_value(*item, out.item.emplace<ModelRow>(), trail);
    } else if (*kind == "answer") {
        ok = read_json_value(*item, out.item.emplace<AnswerRecord>(), trail);
    } else {
        trail = ".kind: must be model or answer";
        return false;
    }
    if (!ok) trail = ".item" + trail;
    return ok;
}

// Always writes the newer "deletedAt" key, so a file that used "deleted_at" gets the new key on
// its next write; any alternative other than ModelRow is tagged "answer".
OrderedJson to_json_value(const DeletedItem& deleted) {
    OrderedJson object = OrderedJson::object();
    object["kind"] = std::holds_alternative<ModelRow>(deleted.item) ? "model" : "answer";
    object["deletedAt"] = deleted.deleted_at;
    object["item"] = std::visit([](const auto& item) { return to_json_value(item); }, deleted.item);
    return object;
}

fs::path library_path(const fs::path& data_dir) { return data_dir / "library.json"; }

// The read is capped at kMaxLibraryFileBytes. Only a missing file becomes an empty library with
// schema version 0; every other read error is returned as it is.
Result<Library> read_library(const fs::path& data_dir) {
    fs::path path = library_path(data_dir);
    auto bytes = read_whole_file(path, kMaxLibraryFileBytes);
    if (!bytes) {
        if (bytes.error().sys_errno == ENOENT) {
            Library empty;
            empty.schema_version = 0;
            return empty;
        }
        return std::unexpected(std::move(bytes).error());
    }
    std::string_view text = *bytes;
    // A UTF-8 byte order mark at the start is skipped before parsing.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto invalid = [&](const std::string& what) { return fail(path.string() + ": " + what); };
    auto parsed = parse_json(text);
    if (!parsed) return invalid(parsed.error().message);
    auto library = read_json_as<Library>(*parsed);
    if (!library) return invalid(library.error().message);
    return std::move(*library);
}

std::string library_text(const Library& library) { return dump_pretty(to_json_value(library)); }

// The directory is made sure to exist first, so the first write into a new data directory does not
// fail.
Result<void> write_library(const fs::path& data_dir, const Library& library) {
    TRY(ensure_private_dir(data_dir));
    return atomic_write(library_path(data_dir), library_text(library));
}

}  // namespace norl
