#pragma once
// Learned route preferences: which AI the user tends to pick for each kind
// of question.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The label's list of learned picks; none while learning is off or when the
// label has none.
const std::vector<LearnedPick>* learned_pick_entry(const RoutePrefs& prefs, std::string_view label);

// The label's strongest pick when the user has clearly settled on it: at
// least 3 picks, 2 more than the runner-up, in at least 60% of the times it
// was shown, and among `names`.
std::optional<LearnedPick> usual_pick(const RoutePrefs& prefs, std::string_view label,
                                      std::span<const std::string> names);
// The usual pick, asked only while usual picks are on and for questions of
// at least 3 words.
std::optional<LearnedPick> usual_pick_for(std::string_view question, const RoutePrefs& prefs, std::string_view label,
                                          std::span<const std::string> names);

}  // namespace norl
