#include "model_gateway/automode/question_class.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace norl {
namespace {

enum Flags : unsigned { kNone = 0, kHard = 1, kWeb = 2, kQuick = 4, kPrivate = 8 };

struct Case {
    std::string text;
    std::string label;
    unsigned flags = kNone;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        QuestionClass got = classify_question(c.text);
        std::string shown = c.text.size() > 80 ? c.text.substr(0, 80) + "... (" + std::to_string(c.text.size()) + " bytes)"
                                               : c.text;
        EXPECT_EQ(got.label, c.label) << shown;
        EXPECT_EQ(got.hard, (c.flags & kHard) != 0) << shown;
        EXPECT_EQ(got.needs_web, (c.flags & kWeb) != 0) << shown;
        EXPECT_EQ(got.quick, (c.flags & kQuick) != 0) << shown;
        EXPECT_EQ(got.is_private, (c.flags & kPrivate) != 0) << shown;
        EXPECT_FALSE(got.has_image) << shown;
    }
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// A text of `units` UTF-16 units: "```", filler "é" (two bytes, one unit), "```".
std::string fenced_block(std::size_t units) { return "```" + repeat("\xC3\xA9", units - 6) + "```"; }

// A question of `words` words that is otherwise "facts" and light.
std::string facts_words(std::size_t words, std::string_view separator) {
    std::string text = "what";
    for (std::size_t i = 1; i < words; ++i) text += std::string(separator) + "word";
    return text;
}

// NO-BREAK SPACE, EM SPACE, IDEOGRAPHIC SPACE, NEXT LINE, and ZERO WIDTH SPACE
// (which is not white space).
constexpr std::string_view kNbsp = "\xC2\xA0";
constexpr std::string_view kEmSpace = "\xE2\x80\x83";
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
constexpr std::string_view kNextLine = "\xC2\x85";
constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";

TEST(ClassifyQuestion, Labels) {
    expect_cases({
        {"", "everyday", kQuick},
        {" \t\n", "everyday", kQuick},
        {"What is the capital of France", "facts", kQuick},
        {"Can you explain this?", "facts", kQuick},        // the start anchor, any case
        {"Please can you explain this?", "facts", kQuick},  // "explain" anywhere
        {"Please can you tell me", "everyday", kQuick},    // "can" only counts at the start
        {"whoever said that", "everyday", kQuick},
        {"Isn't it late", "everyday", kQuick},
        {"Write a SQL query", "code"},                             // code before writing
        {"Explain how to write a cover letter", "writing", kQuick},  // writing before facts
        {"Write a poem about rain", "ideas"},                      // ideas before writing
        {"C++ templates", "code"},                                 // the branch without word edges
        {"vs code", "code"},                                       // code before advice
        {"cats vs dogs", "advice"},
        {"Should I buy a car", "advice"},
        {"How much is 15% of 80?", "numbers"},
        {"15% of 80", "everyday", kQuick},                  // no operator between two digits
        {"2+2", "numbers"},
        {"2 * 3", "numbers"},
        {"codes of conduct", "everyday", kQuick},
        {"```", "code"},
    });
}

TEST(ClassifyQuestion, AsciiOnlyFoldingAndClasses) {
    expect_cases({
        {"I LOVE SQL", "code"},
        {"I love \xC5\xBFql", "everyday", kQuick},      // LONG S is not folded to "s"
        {"\xC3\xA9sql", "code"},                               // "é" is no ASCII word character: \b before "sql"
        {"sql\xC3\xA9", "code"},
        {"caf\xC3\xA9" "bug", "code"},
        {"\xD9\xA3+\xD9\xA3", "everyday", kQuick},      // Arabic-Indic digits are not \d
        {"my PASSWORD is", "everyday", kQuick | kPrivate},
        {"my PA\xC3\x9FWORD is", "everyday", kQuick},  // "ß" is not "ss"
    });
}

TEST(ClassifyQuestion, UnicodeWhiteSpace) {
    const std::string nbsp(kNbsp), em(kEmSpace), ideographic(kIdeographicSpace), next_line(kNextLine);
    expect_cases({
        {"2" + nbsp + "+" + em + "2", "numbers"},              // white space around the operator
        {"2" + next_line + "-" + ideographic + "2", "numbers"},
        {"2" + std::string(kZeroWidthSpace) + "+2", "everyday", kQuick},
        {ideographic + "What is it" + nbsp, "facts", kQuick},  // trimmed before the start anchor
        {next_line + "who won the match", "facts", kWeb},
    });
}

TEST(ClassifyQuestion, HardAndWeb) {
    expect_cases({
        {"what is the weather today", "facts", kWeb},
        {"latest versions of the kernel", "everyday", kWeb},
        {"today's results", "everyday", kWeb},
        {"yesterday results", "everyday", kWeb},
        {"this weeks schedule", "everyday", kWeb},
        {"the newsletter", "everyday", kQuick},
        {"Prove that 7 is prime", "everyday", kHard},
        {"Design a logo", "everyday", kHard},
        {"designer shoes", "everyday", kQuick},
        {"explain the trade-offs thoroughly", "facts", kHard},
        {"a? b? c?", "everyday", kHard},               // three question marks
        {"a? b?", "everyday", kQuick},
        {"a\xEF\xBC\x9F b\xEF\xBC\x9F c\xEF\xBC\x9F", "everyday", kQuick},  // full-width marks do not count
        {"which is better for my bank account", "advice", kPrivate},
    });
}

TEST(ClassifyQuestion, LengthsCountUtf16Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    expect_cases({
        {repeat("a", 1500), "everyday", kQuick},
        {repeat("a", 1501), "everyday", kHard},
        {repeat("\xC3\xA9", 1500), "everyday", kQuick},  // 3000 bytes, 1500 units
        {repeat(emoji, 750), "everyday", kQuick},        // 1500 units
        {repeat(emoji, 751), "everyday", kHard},         // 1502 units
        {repeat("a", 1500) + "   ", "everyday", kQuick},  // trimmed first
    });
}

TEST(ClassifyQuestion, FencedBlockRule) {
    expect_cases({
        {fenced_block(601), "code", kHard},
        {fenced_block(600), "code"},                  // 1194 bytes, still 600 units
        {fenced_block(600) + "\n\n", "code"},         // trailing white space is trimmed away
        {"```" + repeat("a", 697), "code"},           // 700 units, a single fence
        {"``````" + repeat("a", 595), "code", kHard},  // two fences side by side
        {"````" + repeat("a", 597), "code"},          // four backticks: one fence
    });
}

TEST(ClassifyQuestion, QuickNeedsAtMost25Words) {
    expect_cases({
        {facts_words(25, " "), "facts", kQuick},
        {facts_words(26, " "), "facts"},
        {facts_words(26, kNbsp), "facts"},             // NO-BREAK SPACE separates words
        {facts_words(26, kIdeographicSpace), "facts"},
        {facts_words(26, kZeroWidthSpace), "facts", kQuick},  // one long word
        {facts_words(25, " \t "), "facts", kQuick},           // a run of white space is one gap
    });
}

TEST(ClassifyQuestion, SameResultsFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 200; ++i) {
                if (classify_question("Write a SQL query").label != "code") ++wrong[t];
                if (!classify_question("what is the weather today").needs_web) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int count : wrong) EXPECT_EQ(count, 0);
}

TEST(QuestionClassLabel, Words) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"code", "code"},         {"facts", "facts"},     {"ideas", "ideas"},
        {"advice", "advice"},     {"writing", "writing"}, {"numbers", "numbers"},
        {"everyday", "everyday questions"}, {"Code", "everyday questions"}, {"", "everyday questions"},
    };
    for (const auto& [label, words] : cases) EXPECT_EQ(question_class_label(label), words) << label;
}

}  // namespace
}  // namespace norl
