#pragma once
// The short in-memory log of the last questions put to the user's AIs.
#include <cstdint>
#include <string>
#include <vector>

namespace norl {

struct RecentRequest {
    std::string client_name;
    std::string tool;
    std::vector<std::string> ai_names;
    std::string status;
    std::uint64_t at = 0;  // Unix seconds
};

}  // namespace norl
