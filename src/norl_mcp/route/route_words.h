#pragma once
// Pieces of the sentences that explain a route.
#include <span>
#include <string>
#include <string_view>

namespace norl {

// The local model's candidate name.
inline constexpr std::string_view kLocalName = "Local";

// Closes the line of a private question that is to go online.
inline constexpr std::string_view kPrivateNotice = " This looks private, so Norl asks before it goes online.";

// "Norl will answer on your computer" or "Norl will ask {name}".
std::string route_line(std::string_view name);
// "your computer" for the local model, any other name unchanged.
std::string route_display_name(std::string_view name);
std::string join_with_comma(std::span<const std::string> texts);

// The text without any occurrence of kPrivateNotice.
std::string strip_private_notice(std::string_view text);

}  // namespace norl
