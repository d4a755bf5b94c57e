#pragma once
// The local judge of ask_my_ais and ask_compare: the prompt that shows it
// the numbered answers without the AIs' names, and the reading of its reply
// into a verdict and a pick.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enum_names.h"

namespace norl {

// The first `n` characters (Unicode scalar values) of valid UTF-8 text, and
// whether the text had more.
std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t n);

// The first `n` characters with "<" and ">" written as "&lt;" and "&gt;", so
// quoted text cannot close the tags around it.
std::string escape_for_prompt(std::string_view text, std::size_t n);

std::string compare_prompt(std::string_view question, const std::vector<std::string_view>& answers);

// The next line of `rest`, which it consumes: lines end at a line feed, one
// carriage return before it is dropped too, and the text after the last line
// feed is a line when it is not empty. None at the end.
std::optional<std::string_view> next_judge_line(std::string_view& rest);

enum class JudgeVerdict { not_judged, agree, differ };

template <>
struct EnumNames<JudgeVerdict> {
    static constexpr std::array<std::string_view, 3> kList{"not_judged", "agree", "differ"};
};

struct JudgeReading {
    JudgeVerdict verdict = JudgeVerdict::not_judged;
    std::optional<std::string> line;   // Norl's take, while the verdict is agree or differ
    std::optional<std::size_t> best;  // the index of the answer the judge chose
};

// The judge's reply over `answer_count` answers: its first non-empty line
// must start "They agree" or "They differ on" and name no AI; the next
// non-empty line may be "Best: N".
JudgeReading read_judge_reply(std::string_view reply, std::size_t answer_count);

}  // namespace norl
