/*
 * Builds the short texts that explain a route: the one-line verdict, the name shown for a
 * candidate, a comma-separated list, and a finished line with the private notice taken out.
 */
#include "norl_mcp/route/route_words.h"

namespace norl {

std::string route_line(std::string_view name) {
    if (name == kLocalName) return "Norl will answer on your computer";
    return "Norl will ask " + std::string(name);
}

std::string route_display_name(std::string_view name) {
    return name == kLocalName ? "your computer" : std::string(name);
}

std::string join_with_comma(std::span<const std::string> texts) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += texts[i];
    }
    return joined;
}

std::string strip_private_notice(std::string_view text) {
    std::string stripped;
    // Each pass copies the text before the next notice and drops the notice itself, so "A" +
    // notice + "B" + notice gives "AB".
    for (std::size_t at = text.find(kPrivateNotice); at != std::string_view::npos; at = text.find(kPrivateNotice)) {
        stripped += text.substr(0, at);
        text.remove_prefix(at + kPrivateNotice.size());
    }
    return stripped += text;
}

}  // namespace norl
