/*
 * Decides from learned pick counts whether the user has settled on one AI for a question label.
 * learned_pick_entry hides all learned data while learning is off. usual_pick tests only the first
 * entry against the runner-up. usual_pick_for adds the on/off switch and a minimum question
 * length.
 */
#include "norl_mcp/route/route_prefs.h"

#include <algorithm>
#include <cstdint>

#include "core/utf8.h"

namespace norl {
namespace {

constexpr std::uint32_t kUsualMinPicks = 3;
constexpr std::uint64_t kUsualLeadOverSecond = 2;
constexpr double kUsualMinShare = 0.6;
constexpr std::size_t kMinWordsForUsualPick = 3;

}  // namespace

const std::vector<LearnedPick>* learned_pick_entry(const RoutePrefs& prefs, std::string_view label) {
    if (prefs.learning_off) return nullptr;
    auto found = prefs.learned.find(std::string(label));
    return found == prefs.learned.end() ? nullptr : &found->second;
}

std::optional<LearnedPick> usual_pick(const RoutePrefs& prefs, std::string_view label,
                                      std::span<const std::string> names) {
    const std::vector<LearnedPick>* picks = learned_pick_entry(prefs, label);
    if (picks == nullptr || picks->empty()) return std::nullopt;
    const LearnedPick& first = picks->front();
    // second_picks is 64-bit, so adding the lead of 2 cannot overflow. With no runner-up it counts
    // as 0.
    std::uint64_t second_picks = picks->size() > 1 ? (*picks)[1].picks : 0;
    // Example: first has 4 picks of 6 showings and second has 2 picks. 4 ≥ 3, 4 ≥ 2 + 2, and 4/6 ≈
    // 0.67 ≥ 0.6, so the pick is settled. If second had 3 picks, the lead test would fail.
    bool settled = first.picks >= kUsualMinPicks && first.picks >= second_picks + kUsualLeadOverSecond &&
                   first.shown > 0 && static_cast<double>(first.picks) / first.shown >= kUsualMinShare;
    // A settled pick that isn't among `names` gives nothing. The runner-up is never tried in its
    // place.
    if (!settled || std::find(names.begin(), names.end(), first.name) == names.end()) return std::nullopt;
    return first;
}

std::optional<LearnedPick> usual_pick_for(std::string_view question, const RoutePrefs& prefs, std::string_view label,
                                          std::span<const std::string> names) {
    // Words are counted after trimming, so "hi there" (2 words) never gets a usual pick.
    if (!prefs.usual_picks || unicode_word_count(trim_unicode_space(question)) < kMinWordsForUsualPick)
        return std::nullopt;
    return usual_pick(prefs, label, names);
}

}  // namespace norl
