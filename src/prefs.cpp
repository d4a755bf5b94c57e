#include "prefs.h"

#include <cerrno>
#include <limits>
#include <type_traits>

#include "platform/plain_files.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

// Every key of a record in its declared order, for the reader and the writer.
template <class Record, class Plain>
concept RecordOf = std::is_same_v<std::remove_const_t<Record>, Plain>;

template <RecordOf<LastCheck> Record, class Visit>
void visit_fields(Record& check, Visit&& visit) {
    visit("at", check.at, true);
    visit("version", check.version, true);
    visit("newest", check.newest, false);
    visit("downloadUrl", check.download_url, false);
    visit("installable", check.installable, false);
}

template <RecordOf<Snooze> Record, class Visit>
void visit_fields(Record& snooze, Visit&& visit) {
    visit("version", snooze.version, true);
    visit("until", snooze.until, true);
    visit("count", snooze.count, true);
}

template <RecordOf<Prefs> Record, class Visit>
void visit_fields(Record& prefs, Visit&& visit) {
    visit("recoveryNotice", prefs.recovery_notice, false);
    visit("desktopStorageManager", prefs.desktop_storage_manager, false);
    visit("desktopHfSearch", prefs.desktop_hf_search, false);
    visit("desktopPromptPresets", prefs.desktop_prompt_presets, false);
    visit("desktopHardwareRecommendation", prefs.desktop_hardware_recommendation, false);
    visit("desktopToolsOn0274", prefs.desktop_tools_on_0274, false);
    visit("chatWithFiles", prefs.chat_with_files, false);
    visit("preferMlx", prefs.prefer_mlx, false);
    visit("automaticMlx", prefs.automatic_mlx, false);
    visit("schemaVersion", prefs.schema_version, false);
    visit("updateMode", prefs.update_mode, false);
    visit("askConfirmShown", prefs.ask_confirm_shown, false);
    visit("downloadsDir", prefs.downloads_dir, false);
    visit("lastSuccessfulCheck", prefs.last_successful_check, false);
    visit("updateSnooze", prefs.update_snooze, false);
    visit("lastAutoCheckAt", prefs.last_auto_check_at, false);
    visit("desktopChatThreads", prefs.desktop_chat_threads, false);
    visit("localApiEnabled", prefs.local_api_enabled, false);
    visit("localApiToken", prefs.local_api_token, false);
    visit("crashReportsEnabled", prefs.crash_reports_enabled, false);
    visit("provenFitEnabled", prefs.proven_fit_enabled, false);
    visit("desktopMyModelsStorage", prefs.desktop_my_models_storage, false);
    visit("menuBarQuickAsk", prefs.menu_bar_quick_ask, false);
    visit("quickAskShortcut", prefs.quick_ask_shortcut, false);
    visit("desktopOneMinuteOff", prefs.desktop_one_minute_off, false);
    visit("downloadCompletionsOff", prefs.download_completions_off, false);
    visit("downloadCompletionsChoiceMade", prefs.download_completions_choice_made, false);
}

bool read_value(const Json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

bool read_value(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

template <class Unsigned>
    requires std::is_unsigned_v<Unsigned>
bool read_value(const Json& value, Unsigned& out) {
    if (!value.is_number_integer()) return false;  // floats such as 1.0 are refused
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > std::numeric_limits<Unsigned>::max()) return false;
        out = static_cast<Unsigned>(number);
        return true;
    }
    auto number = value.get<std::int64_t>();
    if (number < 0) return false;
    out = static_cast<Unsigned>(number);
    return number <= static_cast<std::int64_t>(std::numeric_limits<Unsigned>::max());
}

template <class Record>
bool read_record(const Json& value, Record& out);

bool read_value(const Json& value, LastCheck& out) { return read_record(value, out); }
bool read_value(const Json& value, Snooze& out) { return read_record(value, out); }

template <class T>
bool read_value(const Json& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    T inner{};
    if (!read_value(value, inner)) return false;
    out = std::move(inner);
    return true;
}

// Reads the keys the record knows into `out`, which holds the defaults of
// missing keys; other keys are ignored.
template <class Record>
bool read_record(const Json& value, Record& out) {
    if (!value.is_object()) return false;
    bool ok = true;
    visit_fields(out, [&](const char* key, auto& field, bool required) {
        auto it = value.find(key);
        if (it == value.end()) {
            ok = ok && !required;
        } else {
            ok = ok && read_value(*it, field);
        }
    });
    return ok;
}

OrderedJson to_value(bool value) { return value; }
OrderedJson to_value(const std::string& value) { return value; }
OrderedJson to_value(std::uint32_t value) { return value; }
OrderedJson to_value(std::uint64_t value) { return value; }
template <class Record>
OrderedJson record_to_value(const Record& record);
OrderedJson to_value(const LastCheck& value) { return record_to_value(value); }
OrderedJson to_value(const Snooze& value) { return record_to_value(value); }
template <class T>
OrderedJson to_value(const std::optional<T>& value) {
    return value ? to_value(*value) : OrderedJson(nullptr);
}

template <class Record>
OrderedJson record_to_value(const Record& record) {
    OrderedJson object = OrderedJson::object();
    visit_fields(record, [&](const char* key, const auto& field, bool) { object[key] = to_value(field); });
    return object;
}

// Rules every read record passes through: the desktop tools switched on
// together, and completion reports off until the user has chosen.
void normalise(Prefs& prefs) {
    if (!prefs.desktop_tools_on_0274) {
        prefs.desktop_storage_manager = true;
        prefs.desktop_hf_search = true;
        prefs.desktop_prompt_presets = true;
        prefs.desktop_hardware_recommendation = true;
        prefs.desktop_tools_on_0274 = true;
    }
    if (!prefs.download_completions_choice_made) prefs.download_completions_off = true;
}

// The original bytes kept beside prefs.json. An existing backup counts only
// when it is a plain file holding exactly these bytes.
bool back_up(const fs::path& path, const std::string& bytes) {
    fs::path backup = path;
    backup.replace_extension(".json.bad");
    auto created = create_new_file(backup, bytes);
    if (created) return true;
    if (created.error().sys_errno != EEXIST) return false;
    auto existing = read_whole_file(backup, Links::refuse);
    return existing && *existing == bytes;
}

Prefs recover(const fs::path& path, const std::string& bytes) {
    bool backed_up = back_up(path, bytes);

    Prefs base_record = default_prefs();
    base_record.desktop_tools_on_0274 = false;
    base_record.download_completions_off = true;
    Json base = prefs_to_value(base_record);

    // Generic JSON: a repeated key keeps its last value here.
    auto parsed = parse_json(bytes, /*allow_duplicate_keys=*/true);
    if (parsed && parsed->is_object()) {
        for (const auto& [key, member] : parsed->items()) {  // ascending byte order of keys
            if (key == "recoveryNotice" || !base.contains(key)) continue;
            Json candidate = base;
            candidate[key] = member;
            if (prefs_from_value(candidate)) base = std::move(candidate);
        }
    }
    Prefs recovered = prefs_from_value(base).value_or(default_prefs());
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
    if (!read_record(value, prefs)) return fail("prefs.json does not hold valid settings");
    return prefs;
}

OrderedJson prefs_to_value(const Prefs& prefs) {
    OrderedJson object = record_to_value(prefs);
    if (!prefs.recovery_notice) object.erase("recoveryNotice");
    return object;
}

Prefs load_prefs(const fs::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        Prefs prefs = default_prefs();
        if (bytes.error().sys_errno != ENOENT) prefs.recovery_notice = std::string(kPrefsReadFailedNotice);
        return prefs;
    }
    auto parsed = parse_json(*bytes);
    auto whole = parsed ? prefs_from_value(*parsed) : std::unexpected(parsed.error());
    Prefs prefs = whole ? std::move(*whole) : recover(path, *bytes);
    normalise(prefs);
    return prefs;
}

}  // namespace norl
