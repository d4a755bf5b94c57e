#pragma once
// Release flags: one JSON text compiled into the program that switches whole
// features on or off. A few flags can be overridden for one process by an
// environment variable holding exactly "0" or "1"; each flag is computed once
// per process and then kept.
#include <optional>
#include <string_view>

namespace norl {

// The built-in flags text, byte for byte as it is compiled in.
inline constexpr std::string_view kReleaseFlagsText =
    "{\n"
    "  \"signedUpdater\": true,\n"
    "  \"releaseFeedLive\": true,\n"
    "  \"runAnythingCapability\": true,\n"
    "  \"expertStreaming\": false,\n"
    "  \"sharedImmutableStore\": false,\n"
    "  \"deviceGuard\": false,\n"
    "  \"askBest\": true,\n"
    "  \"yourComputers\": false,\n"
    "  \"automode\": true,\n"
    "  \"norlSplit\": false\n"
    "}\n";

// The typed record of the flags text; all four keys are required.
struct ReleaseFlags {
    bool signed_updater = false;
    bool release_feed_live = false;
    bool run_anything_capability = false;
    bool expert_streaming = false;
};

// The record read from the built-in text. The text is fixed at build time,
// so a failed read is an internal error that ends the process.
const ReleaseFlags& release_flags();

bool device_guard_enabled();            // QM_DEVICE_GUARD
bool ask_best_enabled();                // QM_NORL_ASK_BEST
bool shared_immutable_store_enabled();  // no override

// One flag of the built-in text: a JSON boolean gives its value; a missing
// key, another type or a text that does not parse gives false.
bool built_in_release_flag(std::string_view key);

// An override variable decides only when it holds exactly "0" or "1".
std::optional<bool> flag_override(std::string_view variable);

// The rule of every overridable flag: the override when it decides, else the
// built-in value. Not cached; the named readers above cache it.
bool flag_with_override(std::string_view variable, std::string_view key);

}  // namespace norl
