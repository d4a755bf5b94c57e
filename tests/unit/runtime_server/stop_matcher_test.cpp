/*
 * Tests StopMatcher, which takes generated text piece by piece and returns only the text that can
 * no longer begin a stop string. It holds back a tail that might still become one, and it reports
 * through stopped() once a stop string is found. After a stop, later pieces release nothing, and
 * take_held_back returns whatever tail is still held when the output ends. make_stop_matcher joins
 * the model's stop strings, the request's and a default list into a single matcher.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_server/stop_matcher.h"

namespace norl {
namespace {

// sent[i] is the expected return of match_stop_sequences for pieces[i]. held_back is what
// take_held_back should return after the last piece.
struct Case {
    const char* name;
    std::vector<std::string> stops;
    std::vector<std::string> pieces;
    std::vector<std::string> sent;  // what each piece releases
    bool stopped;
    std::string held_back;  // left at the end
};

TEST(StopMatcher, ReleasesTextThatCannotBecomeAStopString) {
    // For "longest possible start is held", "hi <|im" releases "hi " and holds "<|im". Adding "_e"
    // gives "<|im_e", still a start of "<|im_end|>", so nothing is released and it remains held at
    // the end. For "a stop string inside the held text", "ab" is held, then "abd" matches "bd" at
    // index 1, so only "a" is sent.
    const Case cases[] = {
        {"no stop strings pass everything", {}, {"ab", "c"}, {"ab", "c"}, false, ""},
        {"stop split over three pieces", {"END"}, {"E", "N", "D"}, {"", "", ""}, true, ""},
        {"a false start is released at once", {"END"}, {"E", "x"}, {"", "Ex"}, false, ""},
        {"text before the stop is sent", {"END"}, {"abcE", "NDxyz"}, {"abc", ""}, true, ""},
        {"the earliest start wins", {"ab", "b"}, {"xab"}, {"x"}, true, ""},
        {"longest possible start is held", {"<|im_end|>"}, {"hi <|im", "_e"}, {"hi ", ""}, false, "<|im_e"},
        {"held text released by a mismatch", {"<|im_end|>"}, {"a<|im", "x"}, {"a", "<|imx"}, false, ""},
        {"nothing after a stop", {"."}, {"one. two", "three"}, {"one", ""}, true, ""},
        {"a stop string inside the held text", {"abc", "bd"}, {"ab", "d"}, {"", "a"}, true, ""},
        {"empty and repeated stop strings ignored", {"", "z", "z"}, {"az", "b"}, {"a", ""}, true, ""},
        {"multibyte stop string", {"\xC3\xA9t\xC3\xA9"}, {"l'\xC3\xA9", "t\xC3\xA9"}, {"l'", ""}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new matcher, because the stopped state stays set once a stop string is
        // found.
        StopMatcher matcher(c.stops);
        ASSERT_EQ(c.pieces.size(), c.sent.size());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(matcher.match_stop_sequences(c.pieces[i]), c.sent[i]) << "piece " << i;
        }
        EXPECT_EQ(matcher.stopped(), c.stopped);
        EXPECT_EQ(matcher.take_held_back(), c.held_back);
    }
}

TEST(StopMatcher, JobListJoinsModelRequestAndDefaults) {
    // The expected list is in byte order, with the empty request string dropped and "<eos>" kept
    // once, although it could come from both the model and the defaults.
    StopMatcher matcher = make_stop_matcher({"<|im_end|>", "<eos>"}, {"STOP", ""});
    const std::vector<std::string> expected = {"</s>", "<end_of_turn>", "<eos>", "<|end|>",
                                               "<|eot_id|>", "<|im_end|>", "STOP"};
    EXPECT_EQ(matcher.stop_strings(), expected);
}

}  // namespace
}  // namespace norl
