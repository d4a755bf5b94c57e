#pragma once
// Cuts generated text at the first stop string, even when the stop string
// arrives split over several tokens: the end of the text that could still
// grow into a stop string is held back until the next text decides.
#include <string>
#include <string_view>
#include <vector>

namespace norl {

// The texts every job stops at, whatever the model and the request say.
inline constexpr std::string_view kDefaultStopStrings[] = {"<|im_end|>", "<|eot_id|>", "<|end|>", "</s>",
                                                          "<end_of_turn>"};

class StopMatcher {
public:
    // Empty texts are dropped; the rest are sorted and made unique.
    explicit StopMatcher(std::vector<std::string> stop_strings);

    // The part of `text` (appended to what is held back) that may be sent
    // now; empty once a stop string was found.
    std::string match_stop_sequences(std::string_view text);
    bool stopped() const { return stopped_; }
    // The held-back text, released when the job ends without a stop.
    std::string take_held_back();

    const std::vector<std::string>& stop_strings() const { return stop_strings_; }

private:
    std::size_t held_back_start() const;

    std::vector<std::string> stop_strings_;
    std::size_t longest_ = 0;
    std::string pending_;
    bool stopped_ = false;
};

// A job's stop strings: the model's extra ones, the request's, and the
// defaults.
StopMatcher make_stop_matcher(const std::vector<std::string>& model_extra, const std::vector<std::string>& request);

}  // namespace norl
