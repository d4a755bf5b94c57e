#pragma once
// Whether the routing ledger may learn, and which learning generation is
// current. The desktop application decides it in route-ledger-control.json;
// this program reads that file once per data directory for the life of the
// process and never writes it. The entry's lock is also the data directory's
// ledger write lock inside this process.
//
// Lock order: a caller holding the hub's pending-decision lock takes it
// before an entry's lock; the table of entries is locked only for a look-up,
// never together with an entry's lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"

namespace norl {

inline constexpr std::string_view kControlFileName = "route-ledger-control.json";
inline constexpr std::string_view kLearningOffText = "Learning is off.";
inline constexpr std::string_view kLearningChangedText = "Learning changed. This evidence was not saved.";

struct Control {
    bool blocked = false;
    std::uint64_t generation = 0;
    bool migrated = false;  // kept with the entry; nothing here depends on it

    bool operator==(const Control&) const = default;
};

template <RecordOf<Control> R, class Visit>
void visit_fields(R& control, Visit&& visit) {
    visit("blocked", control.blocked, Presence::required);
    visit("generation", control.generation, Presence::required);
    visit("migrated", control.migrated, Presence::required);
}

// The content of the control file: an object with the three keys (others are
// skipped) or a list of exactly the three values.
bool read_json_value(const Json& value, Control& out, std::string& trail);

// The control of one data directory, fixed when it was first read.
class ControlEntry {
public:
    ControlEntry(std::filesystem::path data_dir, Control control)
        : data_dir_(std::move(data_dir)), control_(control) {}

    const std::filesystem::path& data_dir() const { return data_dir_; }
    // Read only while holding lock().
    const Control& control() const { return control_; }
    std::mutex& lock() { return lock_; }

private:
    const std::filesystem::path data_dir_;
    const Control control_;
    std::mutex lock_;
};

// The shared entry of a data directory, made (and the file read) on first
// use: a missing file lets the ledger learn at generation 0; any other
// failure to read it, or content that is not a valid control, blocks it.
std::shared_ptr<ControlEntry> route_ledger_control(const std::filesystem::path& data_dir);

// The current generation, or "Learning is off." while learning is blocked.
Result<std::uint64_t> learning_generation(ControlEntry& entry);

// Whether evidence taken at ask_time_generation may still be saved: fails
// with "Learning changed. This evidence was not saved." otherwise. Called
// with the values read under the entry's lock, which the caller keeps.
Result<void> check_learning_generation(const Control& current, std::uint64_t ask_time_generation);

}  // namespace norl
