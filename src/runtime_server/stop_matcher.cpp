#include "runtime_server/stop_matcher.h"

#include <algorithm>
#include <utility>

namespace norl {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

StopMatcher::StopMatcher(std::vector<std::string> stop_strings) : stop_strings_(std::move(stop_strings)) {
    std::erase_if(stop_strings_, [](const std::string& s) { return s.empty(); });
    std::ranges::sort(stop_strings_);
    auto duplicates = std::ranges::unique(stop_strings_);
    stop_strings_.erase(duplicates.begin(), duplicates.end());
    for (const auto& s : stop_strings_) longest_ = std::max(longest_, s.size());
}

std::string StopMatcher::match_stop_sequences(std::string_view text) {
    if (stopped_) return {};
    pending_.append(text);

    std::size_t first_stop = std::string::npos;
    for (const auto& s : stop_strings_) first_stop = std::min(first_stop, pending_.find(s));
    if (first_stop != std::string::npos) {
        stopped_ = true;
        std::string sendable = pending_.substr(0, first_stop);
        pending_.clear();
        return sendable;
    }

    std::size_t keep_from = held_back_start();
    std::string sendable = pending_.substr(0, keep_from);
    pending_.erase(0, keep_from);
    return sendable;
}

// The first character boundary from which the rest of the pending text is
// the beginning of some stop string; the pending size when there is none.
// Only the last (longest - 1) bytes can qualify, since a whole stop string
// would have matched already.
std::size_t StopMatcher::held_back_start() const {
    std::size_t start = pending_.size() >= longest_ ? pending_.size() - longest_ + 1 : 0;
    for (std::size_t d = start; d < pending_.size(); ++d) {
        if (is_continuation_byte(pending_[d])) continue;
        std::string_view tail = std::string_view(pending_).substr(d);
        for (const auto& s : stop_strings_) {
            if (std::string_view(s).starts_with(tail)) return d;
        }
    }
    return pending_.size();
}

std::string StopMatcher::take_held_back() { return std::exchange(pending_, {}); }

StopMatcher make_stop_matcher(const std::vector<std::string>& model_extra, const std::vector<std::string>& request) {
    std::vector<std::string> all = model_extra;
    all.insert(all.end(), request.begin(), request.end());
    all.insert(all.end(), std::begin(kDefaultStopStrings), std::end(kDefaultStopStrings));
    return StopMatcher(std::move(all));
}

}  // namespace norl
