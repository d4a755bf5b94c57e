#include "model_gateway/automode/question_class.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "core/ascii.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "model_gateway/automode/private_question.h"

namespace norl {
namespace {

// The patterns are matched against the text with its ASCII capitals lowered,
// so they are written in lower case and need no case flag: PCRE2's caseless
// mode would also fold non-ASCII letters ("ſ" to "s", the Kelvin sign to "k").
// \b and \d are ASCII only; "{ws}" stands for one Unicode white-space character.
constexpr std::string_view kCodePattern =
    R"(```|\b(?:code|coding|function|bug|debug|stack trace|exception|regex|sql|python|javascript|typescript|rust|swift|java|html|css|api|json|yaml|git|docker|bash|terminal|script|compile|refactor|unit tests?|npm|pip)\b|c\+\+)";
constexpr std::string_view kIdeasPattern =
    R"(\b(?:brainstorm|ideas?|names? for|name my|slogan|tagline|story|poem|joke|imagine|gift|recipe)\b)";
constexpr std::string_view kWritingPattern =
    R"(\b(?:write|rewrite|draft|email|e-mail|letter|essay|proofread|shorten|summari[sz]e|translate|rephrase|reword|grammar|cover letter|caption|headline|reply to|message to|blog post|speech|toast)\b)";
constexpr std::string_view kNumbersPattern =
    R"(\b(?:calculate|math|equation|solve|percent|percentage|average|probability|statistics|spreadsheet|formula|excel|budget|interest rate|convert|how many|how much)\b|\d{ws}*[-+*/^%]{ws}*\d)";
constexpr std::string_view kAdvicePattern =
    R"(\b(?:should i|would you|which one|which is better|is it worth|pros and cons|recommend|advice|help me decide|versus|vs|what would you do)\b)";
constexpr std::string_view kFactsPattern =
    R"(^(?:who|what|when|where|why|how|is|are|was|were|does|do|did|can)\b|\b(?:explain|history of|define|meaning of|difference between)\b)";
constexpr std::string_view kHardPattern =
    R"(\b(?:prove|proof|step by step|architect(?:ure)?|design (?:a|the)|refactor|optimi[sz]e|trade-?offs?|edge cases?|race condition|deadlock|migration plan|strategy|in depth|thorough(?:ly)?|research)\b)";
constexpr std::string_view kWebPattern =
    R"(\b(?:news|headlines?|weather|forecast|stock price|share price|price of|exchange rate|who won|final score|open now|near me|right now|this week'?s|latest (?:news|version|release|update)s?)\b|\b(?:today|tonight|yesterday)'?s? (?:news|game|match|weather|headlines|results)\b)";

// Above this length in UTF-16 units a question is hard.
constexpr std::size_t kHardLength = 1500;
// A fenced code block (two fences or more) makes a question of at least this
// length hard.
constexpr std::size_t kHardFencedLength = 601;
constexpr std::size_t kMaxQuickWords = 25;
constexpr std::string_view kFence = "```";

std::string unicode_space_class() {
    std::string text = "[";
    for (CodePointRange range : kUnicodeSpace) {
        char part[32];
        std::snprintf(part, sizeof part, "\\x{%X}-\\x{%X}", static_cast<unsigned>(range.first),
                      static_cast<unsigned>(range.last));
        text += part;
    }
    return text + "]";
}

Regex compile_pattern(std::string_view pattern) {
    static const std::string space_class = unicode_space_class();
    std::string expanded(pattern);
    for (std::size_t at = expanded.find("{ws}"); at != std::string::npos; at = expanded.find("{ws}", at))
        expanded.replace(at, 4, space_class);
    return Regex::compile_fixed(expanded, {.ascii_classes = true});
}

struct Patterns {
    struct Label {
        Regex pattern;
        std::string_view label;
    };
    // In order: the first that matches gives the label.
    std::array<Label, 6> labels;
    Regex hard;
    Regex web;
};

// Built once, by the first caller; concurrent first callers wait for it.
const Patterns& patterns() {
    static const Patterns compiled{
        .labels = {{
            {compile_pattern(kCodePattern), "code"},
            {compile_pattern(kIdeasPattern), "ideas"},
            {compile_pattern(kWritingPattern), "writing"},
            {compile_pattern(kNumbersPattern), "numbers"},
            {compile_pattern(kAdvicePattern), "advice"},
            {compile_pattern(kFactsPattern), "facts"},
        }},
        .hard = compile_pattern(kHardPattern),
        .web = compile_pattern(kWebPattern),
    };
    return compiled;
}

std::string_view label_of(std::string_view lowered) {
    for (const auto& [pattern, label] : patterns().labels)
        if (pattern.search(lowered)) return label;
    return "everyday";
}

std::size_t count_fences(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find(kFence); at != std::string_view::npos; at = text.find(kFence, at + kFence.size()))
        ++count;
    return count;
}

bool is_hard(std::string_view text, std::string_view lowered) {
    if (patterns().hard.search(lowered)) return true;
    if (std::count(text.begin(), text.end(), '?') > 2) return true;
    std::size_t length = utf16_length(text);
    return length > kHardLength || (count_fences(text) >= 2 && length >= kHardFencedLength);
}

bool may_be_quick(std::string_view label) { return label == "facts" || label == "writing" || label == "everyday"; }

}  // namespace

QuestionClass classify_question(std::string_view question) {
    const std::string_view text = trim_unicode_space(question);
    const std::string lowered = ascii_lower(text);  // same byte length as the text
    QuestionClass result;
    result.label = label_of(lowered);
    result.hard = is_hard(text, lowered);
    result.needs_web = patterns().web.search(lowered);
    result.is_private = looks_private(text);
    result.quick = unicode_word_count(text) <= kMaxQuickWords && !result.hard && !result.needs_web &&
                   may_be_quick(result.label);
    return result;
}

std::string_view question_class_label(std::string_view label) {
    constexpr std::string_view kKept[] = {"code", "facts", "ideas", "advice", "writing", "numbers"};
    for (std::string_view kept : kKept)
        if (label == kept) return kept;
    return "everyday questions";
}

}  // namespace norl
