#pragma once
// The thread that follows the runtime child's status lines and copies what
// they say into the parent's status, for as long as its launch is current.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/guarded.h"
#include "platform/unique_fd.h"
#include "runtime_parent/runtime_parent.h"
#include "runtime_server/child_lines.h"

namespace norl {

struct ReadyLine {
    std::uint16_t port = 0;
};
struct StatusLine {
    Live live;
};
struct FailedLine {
    std::string reason;
};
using ChildLine = std::variant<ReadyLine, StatusLine, FailedLine>;

// One line without its line feed. None when it is not exactly one valid
// child line (unknown keys aside).
std::optional<ChildLine> parse_child_line(std::string_view line);

inline constexpr std::string_view kRuntimeStoppedText =
    "The local server stopped unexpectedly. Turn it off and on to start it again.";

// Reads the child's standard output until it ends or `generation` is no
// longer the status's; returns then. True when the output ended while the
// launch was still current: the child ended (or is ending) on its own, and
// no stop or newer start has taken it over. The body of the thread
// "qm-runtime-watch".
bool watch_runtime_child(std::shared_ptr<Guarded<RuntimeStatus>> status, UniqueFd child_stdout,
                         std::uint64_t generation);

}  // namespace norl
