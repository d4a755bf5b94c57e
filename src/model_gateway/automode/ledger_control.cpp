/*
 * Reads each data directory's control file once and keeps the result in a process-wide table, so
 * every later call that names the same directory gets the same ControlEntry and therefore the same
 * lock. The file read maps a missing file to the default control, which allows learning at
 * generation 0. Any other read, parse or record failure becomes a blocked control.
 * learning_generation and check_learning_generation only look at the control that was fixed when
 * the entry was made.
 */
#include "model_gateway/automode/ledger_control.h"

#include <cerrno>
#include <map>
#include <string>

#include "core/stored_file_caps.h"
#include "platform/plain_files.h"

namespace norl {
namespace {

// Neither caller below looks at the generation or the migrated flag once blocked is set.
constexpr Control kBlocked{.blocked = true, .generation = 0, .migrated = false};

// Two spellings of one path that differ only in separators or "."
// components give the same key; letter case counts.
std::string control_key(const std::filesystem::path& data_dir) {
    std::string key;
    // A root directory component is "/", and the back() check stops a doubled slash after it. For
    // example, "data/./ledger/" and "data/ledger" both give "data/ledger", because the "." and the
    // empty trailing component are skipped.
    for (const std::filesystem::path& component : data_dir) {
        std::string text = component.string();
        if (text.empty() || text == ".") continue;
        if (!key.empty() && key.back() != '/') key += '/';
        key += text;
    }
    return key;
}

Control read_control_file(const std::filesystem::path& data_dir) {
    auto bytes = read_whole_file(data_dir / kControlFileName, kMaxLedgerControlBytes);
    // Only a missing file counts as "no decision yet"; a permission error or an oversized file
    // blocks learning.
    if (!bytes) return bytes.error().sys_errno == ENOENT ? Control{} : kBlocked;
    auto value = parse_json(*bytes);
    if (!value) return kBlocked;
    auto control = read_json_as<Control>(*value);
    return control ? *control : kBlocked;
}

}  // namespace

bool read_json_value(const Json& value, Control& out, std::string& trail) {
    if (value.is_object()) return read_record_fields(value, out, trail);
    return read_closed_record(value, out, trail);
}

std::shared_ptr<ControlEntry> route_ledger_control(const std::filesystem::path& data_dir) {
    static std::mutex table_lock;
    static std::map<std::string, std::shared_ptr<ControlEntry>> table;
    std::lock_guard held(table_lock);
    // operator[] inserts an empty pointer on the first look-up. The file is then read while the
    // table lock is still held, so concurrent first callers read it only once. Entries are never
    // removed, so an entry keeps its control for the rest of the process.
    std::shared_ptr<ControlEntry>& entry = table[control_key(data_dir)];
    if (!entry) entry = std::make_shared<ControlEntry>(data_dir, read_control_file(data_dir));
    return entry;
}

Result<std::uint64_t> learning_generation(ControlEntry& entry) {
    std::lock_guard held(entry.lock());
    if (entry.control().blocked) return fail(std::string(kLearningOffText));
    return entry.control().generation;
}

Result<void> check_learning_generation(const Control& current, std::uint64_t ask_time_generation) {
    // A blocked control fails here even when the generations match.
    if (current.blocked || current.generation != ask_time_generation) return fail(std::string(kLearningChangedText));
    return {};
}

}  // namespace norl
