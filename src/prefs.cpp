/*
 * Reads prefs.json into a Prefs record, trying the whole file first and recovering it key by key
 * when that fails, then applies normalise to every record read. The visit_fields overloads list
 * each record's keys once, in output order, so reading through read_json_value and writing through
 * to_json_value stay in step. Recovery starts from a JSON copy of a base record and merges each
 * file key separately, keeping it only if the merged object still reads as a whole record.
 */
#include "prefs.h"

#include <cerrno>

#include "core/json_record.h"
#include "core/stored_file_caps.h"
#include "platform/plain_files.h"

namespace norl {

// Every key of a record in its declared order, for the reader and the writer.
template <RecordOf<LastCheck> Record, class Visit>
void visit_fields(Record& check, Visit&& visit) {
    // A check without at or version fails to read, and in recovery that drops the whole
    // lastSuccessfulCheck key.
    visit("at", check.at, Presence::required);
    visit("version", check.version, Presence::required);
    visit("newest", check.newest, Presence::optional);
    visit("downloadUrl", check.download_url, Presence::optional);
    visit("installable", check.installable, Presence::optional);
}

template <RecordOf<Snooze> Record, class Visit>
void visit_fields(Record& snooze, Visit&& visit) {
    visit("version", snooze.version, Presence::required);
    visit("until", snooze.until, Presence::required);
    visit("count", snooze.count, Presence::required);
}

template <RecordOf<Prefs> Record, class Visit>
void visit_fields(Record& prefs, Visit&& visit) {
    // Every top-level key is optional, so a missing one keeps the value that prefs_from_value
    // starts with.
    visit("recoveryNotice", prefs.recovery_notice, Presence::optional);
    visit("desktopStorageManager", prefs.desktop_storage_manager, Presence::optional);
    visit("desktopHfSearch", prefs.desktop_hf_search, Presence::optional);
    visit("desktopPromptPresets", prefs.desktop_prompt_presets, Presence::optional);
    visit("desktopHardwareRecommendation", prefs.desktop_hardware_recommendation, Presence::optional);
    visit("desktopToolsOn0274", prefs.desktop_tools_on_0274, Presence::optional);
    visit("chatWithFiles", prefs.chat_with_files, Presence::optional);
    visit("preferMlx", prefs.prefer_mlx, Presence::optional);
    visit("automaticMlx", prefs.automatic_mlx, Presence::optional);
    visit("schemaVersion", prefs.schema_version, Presence::optional);
    visit("updateMode", prefs.update_mode, Presence::optional);
    visit("askConfirmShown", prefs.ask_confirm_shown, Presence::optional);
    visit("downloadsDir", prefs.downloads_dir, Presence::optional);
    visit("lastSuccessfulCheck", prefs.last_successful_check, Presence::optional);
    visit("updateSnooze", prefs.update_snooze, Presence::optional);
    visit("lastAutoCheckAt", prefs.last_auto_check_at, Presence::optional);
    visit("desktopChatThreads", prefs.desktop_chat_threads, Presence::optional);
    visit("localApiEnabled", prefs.local_api_enabled, Presence::optional);
    visit("localApiToken", prefs.local_api_token, Presence::optional);
    visit("crashReportsEnabled", prefs.crash_reports_enabled, Presence::optional);
    visit("provenFitEnabled", prefs.proven_fit_enabled, Presence::optional);
    visit("desktopMyModelsStorage", prefs.desktop_my_models_storage, Presence::optional);
    visit("menuBarQuickAsk", prefs.menu_bar_quick_ask, Presence::optional);
    visit("quickAskShortcut", prefs.quick_ask_shortcut, Presence::optional);
    visit("desktopOneMinuteOff", prefs.desktop_one_minute_off, Presence::optional);
    visit("downloadCompletionsOff", prefs.download_completions_off, Presence::optional);
    visit("downloadCompletionsChoiceMade", prefs.download_completions_choice_made, Presence::optional);
}

namespace {

namespace fs = std::filesystem;

// Rules every read record passes through: the desktop tools switched on
// together, and completion reports off until the user has chosen.
void normalise(Prefs& prefs) {
    // A record lacking the marker, which is how a file without desktopToolsOn0274 reads, gets all
    // four tools on and the marker set.
    if (!prefs.desktop_tools_on_0274) {
        prefs.desktop_storage_manager = true;
        prefs.desktop_hf_search = true;
        prefs.desktop_prompt_presets = true;
        prefs.desktop_hardware_recommendation = true;
        prefs.desktop_tools_on_0274 = true;
    }
    // downloadCompletionsOff counts only once the choice has been made; until then completions
    // stay off.
    if (!prefs.download_completions_choice_made) prefs.download_completions_off = true;
}

Prefs recover(const fs::path& path, const std::string& bytes) {
    bool backed_up = keep_bad_copy(path, bytes);

    Prefs base_record = default_prefs();
    // The base mirrors the missing-key defaults for these two fields, so a key left out of the
    // file ends the same way on either path.
    base_record.desktop_tools_on_0274 = false;
    base_record.download_completions_off = true;
    Json base = prefs_to_value(base_record);

    // Generic JSON: a repeated key keeps its last value here.
    auto parsed = parse_json(bytes, /*allow_duplicate_keys=*/true);
    if (parsed && parsed->is_object()) {
        for (const auto& [key, member] : parsed->items()) {  // ascending byte order of keys
            // recoveryNotice is never taken from the file, and keys the record does not know are
            // dropped.
            if (key == "recoveryNotice" || !base.contains(key)) continue;
            Json candidate = base;
            candidate[key] = member;
            // A bad value drops only its own key: {"updateMode":"manual","schemaVersion":"x"}
            // keeps updateMode and leaves schemaVersion at 1.
            if (prefs_from_value(candidate)) base = std::move(candidate);
        }
    }
    Prefs recovered = prefs_from_value(base).value_or(default_prefs());
    // The notice tells whether keep_bad_copy saved the original bytes.
    recovered.recovery_notice = std::string(backed_up ? kPrefsRecoveredNotice : kPrefsBackupFailedNotice);
    return recovered;
}

}  // namespace

Prefs default_prefs() { return Prefs{}; }

Result<Prefs> prefs_from_value(const Json& value) {
    Prefs prefs;
    // Defaults of keys missing from a file that differ from the default record.
    prefs.desktop_tools_on_0274 = false;
    prefs.quick_ask_shortcut = "Super+Shift+Space";
    std::string trail;
    if (!read_json_value(value, prefs, trail)) return fail("prefs.json does not hold valid settings");
    return prefs;
}

OrderedJson prefs_to_value(const Prefs& prefs) {
    OrderedJson object = to_json_value(prefs);
    // Without a notice the key is left out rather than written as null.
    if (!prefs.recovery_notice) object.erase("recoveryNotice");
    return object;
}

Prefs load_prefs(const fs::path& path) {
    auto bytes = read_whole_file(path, kMaxPrefsFileBytes);
    if (!bytes) {
        Prefs prefs = default_prefs();
        // A missing file (ENOENT) is normal and yields defaults with no notice; any other read
        // failure sets the read-failed notice and skips recovery.
        if (bytes.error().sys_errno != ENOENT) prefs.recovery_notice = std::string(kPrefsReadFailedNotice);
        return prefs;
    }
    auto parsed = parse_json(*bytes);
    auto whole = parsed ? prefs_from_value(*parsed) : std::unexpected(parsed.error());
    // A file that does not parse, or parses but fails to read as a record, goes to recover with
    // its raw bytes.
    Prefs prefs = whole ? std::move(*whole) : recover(path, *bytes);
    // Both paths are normalised, the recovered one after its notice is set.
    normalise(prefs);
    return prefs;
}

}  // namespace norl
