#pragma once
// Learned route preferences: which AI the user tends to pick for each kind
// of question.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norl {

struct LearnedPick {
    std::string name;
    std::uint32_t picks = 0;
    std::uint32_t shown = 0;
};

struct RoutePrefs {
    // Per question label; the first entry of a list is the strongest.
    std::map<std::string, std::vector<LearnedPick>> learned;
    bool usual_picks = true;
    bool learning_off = false;  // while true, `learned` is ignored
};

}  // namespace norl
