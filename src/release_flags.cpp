/*
 * Looks up feature flags in the compiled-in JSON text, lets a few of them be overridden by
 * environment variables, and caches each result in a function-local static on the first call.
 */
#include "release_flags.h"

#include <string>

#include "core/json.h"
#include "core/release_check.h"

namespace norl {

bool built_in_release_flag(std::string_view key) {
    // Parses the text on every call; each named reader calls it only once.
    auto flags = parse_json(kReleaseFlagsText);
    if (!flags || !flags->is_object()) return false;
    auto it = flags->find(key);
    return it != flags->end() && it->is_boolean() && it->get<bool>();
}

std::optional<bool> flag_override(std::string_view variable) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    // Only exact text decides: "true", " 1" or an empty value give nullopt.
    if (text == "0") return false;
    if (text == "1") return true;
    return std::nullopt;
}

bool flag_with_override(std::string_view variable, std::string_view key) {
    // The argument of value_or is evaluated first, so the built-in text is parsed even when the
    // override decides.
    return flag_override(variable).value_or(built_in_release_flag(key));
}

const ReleaseFlags& release_flags() {
    static const ReleaseFlags flags = [] {
        auto text = parse_json(kReleaseFlagsText);
        auto required = [&](const char* key) {
            // A missing or non-boolean key ends the process through RELEASE_CHECK.
            RELEASE_CHECK(text && text->is_object() && text->contains(key) && (*text)[key].is_boolean(),
                          std::string("the built-in release flags lack ") + key);
            return (*text)[key].get<bool>();
        };
        return ReleaseFlags{required("signedUpdater"), required("releaseFeedLive"),
                            required("runAnythingCapability"), required("expertStreaming")};
    }();
    return flags;
}

bool device_guard_enabled() {
    // Read at the first call; a later change to QM_DEVICE_GUARD has no effect.
    static const bool enabled = flag_with_override("QM_DEVICE_GUARD", "deviceGuard");
    return enabled;
}

bool ask_best_enabled() {
    static const bool enabled = flag_with_override("QM_NORL_ASK_BEST", "askBest");
    return enabled;
}

bool shared_immutable_store_enabled() {
    static const bool enabled = built_in_release_flag("sharedImmutableStore");
    return enabled;
}

}  // namespace norl
