/*
 * Renders an EngineState as text in two forms: display() gives the short line a caller shows, and
 * debug() gives a structured form with the reason quoted and escaped, plus the oom flag for load
 * failures and crashes.
 */
#include "engine/engine_state.h"

namespace norl {

namespace {

// Escapes quotes, backslashes, newlines, carriage returns and tabs, so a reason cannot close the
// quoted field early or break the line; any other byte is copied as is.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string with_fields(const char* name, const EngineState& state) {
    return std::string(name) + " { reason: " + quoted(state.reason) + ", oom: " + (state.oom ? "true" : "false") + " }";
}

}  // namespace

std::string EngineState::display() const {
    switch (kind) {
        case Kind::not_available: return "engine not available: " + reason;
        case Kind::load_failed: return "load failed: " + reason;
        case Kind::crashed: return "crashed: " + reason;
        case Kind::not_loaded: break;
    }
    // Reached for not_loaded and for any value outside the four kinds.
    return "no model loaded";
}

std::string EngineState::debug() const {
    switch (kind) {
        case Kind::not_available: return "NotAvailable(" + quoted(reason) + ")";
        case Kind::load_failed: return with_fields("LoadFailed", *this);
        case Kind::crashed: return with_fields("Crashed", *this);
        case Kind::not_loaded: break;
    }
    return "NotLoaded";
}

}  // namespace norl
