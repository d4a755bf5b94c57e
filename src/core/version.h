#pragma once
#include <string_view>

namespace norl {

// The version this program reports of itself: to agents, in the hub's
// records and in the user agent of its outgoing requests.
inline constexpr std::string_view kNorlVersion = "0.2.113";

}  // namespace norl
