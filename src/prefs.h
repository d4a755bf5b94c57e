#pragma once
// The user's preferences in prefs.json, written by the desktop application
// and only read here. Reading is forgiving: it never fails and never changes
// prefs.json. A file that cannot be read as a whole is recovered key by key;
// its bytes are kept beside it as prefs.json.bad and a notice travels in the
// record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace norl {

struct LastCheck {
    std::string at;
    std::string version;
    std::optional<std::string> newest;
    std::optional<std::string> download_url;
    bool installable = false;
};

struct Snooze {
    std::string version;
    std::uint64_t until = 0;
    std::uint32_t count = 0;
};

// Members hold the default record; a key missing from a file read whole may
// take another value (see prefs_from_value).
struct Prefs {
    std::optional<std::string> recovery_notice;
    bool desktop_storage_manager = true;
    bool desktop_hf_search = true;
    bool desktop_prompt_presets = true;
    bool desktop_hardware_recommendation = true;
    bool desktop_tools_on_0274 = true;
    bool chat_with_files = true;
    bool prefer_mlx = false;
    bool automatic_mlx = true;
    std::uint32_t schema_version = 1;
    std::string update_mode = "auto";
    bool ask_confirm_shown = false;
    std::optional<std::string> downloads_dir;
    std::optional<LastCheck> last_successful_check;
    std::optional<Snooze> update_snooze;
    std::uint64_t last_auto_check_at = 0;
    bool desktop_chat_threads = true;
    bool local_api_enabled = false;
    std::optional<std::string> local_api_token;
    bool crash_reports_enabled = false;
    bool proven_fit_enabled = false;
    bool desktop_my_models_storage = false;
    bool menu_bar_quick_ask = false;
    std::string quick_ask_shortcut = "Control+Shift+Space";
    bool desktop_one_minute_off = false;
    bool download_completions_off = true;
    bool download_completions_choice_made = false;
};

inline constexpr std::string_view kPrefsReadFailedNotice =
    "Couldn\u2019t read settings. The original file was kept; changes cannot be saved yet.";
inline constexpr std::string_view kPrefsRecoveredNotice =
    "Some settings could not be read. Valid settings were recovered; the original file is saved as prefs.json.bad.";
inline constexpr std::string_view kPrefsBackupFailedNotice =
    "Some settings could not be read and the original could not be backed up. It was kept; changes cannot be "
    "saved yet.";

Prefs default_prefs();

// The record read from a parsed JSON object, keys missing from it taking
// their missing-key defaults; a wrong type anywhere is an error.
Result<Prefs> prefs_from_value(const Json& value);

// The record as a JSON object in the record's key order; recoveryNotice only
// when it is set, other optional keys as null.
OrderedJson prefs_to_value(const Prefs& prefs);

Prefs load_prefs(const std::filesystem::path& path);

}  // namespace norl
