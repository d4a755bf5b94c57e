/*
 * Builds the child's event lines as compact JSON with "event" first, and writes each one to
 * standard output under a lock; read_live snapshots the shared counters for the "status" line.
 */
#include "runtime_server/child_lines.h"

#include "core/json.h"
#include "platform/line_reader.h"

namespace norl {

Live read_live(const RuntimeShared& shared) {
    // Each field is loaded on its own, so the snapshot is not one atomic moment: counters may move
    // between loads.
    return Live{.state = shared.state.load(),
                .active = shared.active.load(),
                .processing = shared.processing.load(),
                .slots = shared.slots.load(),
                .served = shared.served.load(),
                .tokens_generated = shared.tokens_generated.load(),
                .error = shared.reported_error()};
}

std::string ready_line(std::uint16_t port) {
    OrderedJson line;
    line["event"] = "ready";
    line["port"] = port;
    return dump_compact(line);
}

std::string status_line(const Live& live) {
    OrderedJson line;
    line["event"] = "status";
    line["live"] = to_json_value(live);
    return dump_compact(line);
}

std::string failed_line(const std::string& reason) {
    OrderedJson line;
    line["event"] = "failed";
    line["reason"] = reason;
    return dump_compact(line);
}

void ChildOutput::write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    write_stdout(line + "\n");
}

}  // namespace norl
