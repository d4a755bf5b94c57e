#pragma once
// The status lines the runtime child writes to its parent, one compact JSON
// object per line with the tag `event` first.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/json_record.h"
#include "runtime_server/runtime_shared.h"

namespace norl {

// The child's live view, as the parent sees it.
struct Live {
    ModelState state = ModelState::idle;
    std::uint32_t active = 0;
    std::uint32_t processing = 0;
    std::uint32_t slots = 0;
    std::uint64_t served = 0;
    std::uint64_t tokens_generated = 0;
    std::optional<std::string> error;  // only in the "error" state

    bool operator==(const Live&) const = default;
};

// The keys of a `live` object, in written order; the parent reads them back.
template <RecordOf<Live> R, class Visit>
void visit_fields(R& live, Visit&& visit) {
    visit("state", live.state, Presence::required);
    visit("active", live.active, Presence::required);
    visit("processing", live.processing, Presence::required);
    visit("slots", live.slots, Presence::required);
    visit("served", live.served, Presence::required);
    visit("tokensGenerated", live.tokens_generated, Presence::required);
    visit("error", live.error, Presence::optional);
}

Live read_live(const RuntimeShared& shared);

std::string ready_line(std::uint16_t port);
std::string status_line(const Live& live);
std::string failed_line(const std::string& reason);

// Standard output, shared: one line is written and flushed under the lock,
// so lines never interleave. Write failures are ignored (the parent may have
// stopped reading; standard input alone ends the child).
class ChildOutput {
public:
    void write_line(const std::string& line);

private:
    std::mutex mutex_;
};

}  // namespace norl
