#pragma once
// Pieces of the sentences that explain a route.
#include <span>
#include <string>
#include <string_view>

namespace norl {

// The local model's candidate name.
inline constexpr std::string_view kLocalName = "Local";

// "Norl will answer on your computer" or "Norl will ask {name}".
std::string route_line(std::string_view name);
// "your computer" for the local model, any other name unchanged.
std::string route_display_name(std::string_view name);
std::string join_with_comma(std::span<const std::string> texts);

}  // namespace norl
