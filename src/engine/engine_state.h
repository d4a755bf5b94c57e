#pragma once
// Why the engine cannot serve.
#include <string>

namespace norl {

struct EngineState {
    enum class Kind { not_available, load_failed, crashed, not_loaded };

    Kind kind = Kind::not_loaded;
    std::string reason;  // the text of not_available, the reason of the others
    bool oom = false;

    static EngineState load_failed(std::string reason, bool oom = false) {
        return EngineState{Kind::load_failed, std::move(reason), oom};
    }

    // What a caller shows, such as "load failed: " + reason.
    std::string display() const;
    // The structured form, such as LoadFailed { reason: "...", oom: false }.
    std::string debug() const;
};

}  // namespace norl
