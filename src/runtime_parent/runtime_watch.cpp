/*
 * Turns the runtime child's JSON output lines into changes of the parent's shared RuntimeStatus.
 * The watcher reads the child's standard output line by line and parses each line into a ready,
 * status or failed line. It applies each one under the status lock, but only while its launch
 * generation is still the status's own. When the output ends, it marks the status as an error,
 * unless a stop or a newer start has raised the generation in the meantime.
 */
#include "runtime_parent/runtime_watch.h"

#include <limits>

#include "core/json.h"
#include "core/utf8.h"
#include "platform/line_reader.h"

namespace norl {
namespace {

// A missing key and a value of the wrong type both give none. The caller cannot tell them apart
// and drops the whole line either way.
template <class T>
std::optional<T> member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    auto value = read_json_as<T>(*it);
    if (!value) return std::nullopt;
    return std::move(*value);
}

void apply_child_line(RuntimeStatus& status, const ChildLine& line) {
    if (auto* ready = std::get_if<ReadyLine>(&line)) {
        status.state = RuntimeState::running;
        status.error.reset();
        status.reported_port = ready->port;
    } else if (auto* failed = std::get_if<FailedLine>(&line)) {
        status.state = RuntimeState::error;
        status.error = failed->reason;
    } else {
        // A status line replaces the error text with the child's own, and clears it when
        // live.error is empty. It never changes the state, so it cannot move "starting" to
        // "running".
        const Live& live = std::get<StatusLine>(line).live;
        status.error = live.error;
        status.live = live;
    }
}

// Strips one "\n" and then one "\r": "x\r\n" becomes "x".
std::string_view without_line_end(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<ChildLine> parse_child_line(std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto event = member<std::string>(*parsed, "event");
    if (!event) return std::nullopt;
    if (*event == "ready") {
        auto port = member<std::uint16_t>(*parsed, "port");
        if (!port) return std::nullopt;
        return ReadyLine{*port};
    }
    if (*event == "status") {
        auto live = member<Live>(*parsed, "live");
        if (!live) return std::nullopt;
        return StatusLine{std::move(*live)};
    }
    if (*event == "failed") {
        auto reason = member<std::string>(*parsed, "reason");
        if (!reason) return std::nullopt;
        return FailedLine{std::move(*reason)};
    }
    return std::nullopt;
}

bool watch_runtime_child(std::shared_ptr<Guarded<RuntimeStatus>> status, UniqueFd child_stdout,
                         std::uint64_t generation) {
    {
        LineReader reader(child_stdout.get());
        std::string line;
        // The child is this program: its lines need no length limit.
        while (reader.read_line(std::numeric_limits<std::size_t>::max(), line) == LineReader::Status::line &&
               is_valid_utf8(line)) {
            auto parsed = parse_child_line(without_line_end(line));
            // Lines that are not valid child lines are skipped, not treated as a failure.
            if (!parsed) continue;
            bool current = status->with([&](RuntimeStatus& now) {
                if (now.generation != generation) return false;
                apply_child_line(now, *parsed);
                return true;
            });
            // A stale generation means a stop or a newer start owns the child now, so this watcher
            // leaves without touching the status.
            if (!current) return false;
        }
    }
    // The read end is closed before the status lock is taken.
    child_stdout.reset();
    return status->with([&](RuntimeStatus& now) {
        if (now.generation != generation) return false;
        // A reason already set by a failed line is kept rather than overwritten by the generic
        // stopped text.
        if (now.state != RuntimeState::error) {
            now.state = RuntimeState::error;
            now.error = std::string(kRuntimeStoppedText);
        }
        return true;
    });
}

}  // namespace norl
