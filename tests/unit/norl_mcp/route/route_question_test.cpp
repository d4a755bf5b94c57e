/*
 * Tests route_question's built-in scoring path and the helpers it uses: usual_pick,
 * compare_route_candidates, family_prior and the wording functions. Six tests fill a table of Case
 * values. Each Case holds a question, candidates, learned prefs and the two routing flags, along
 * with the expected line, mode, pick, skipped list and ranking, and check runs route_question with
 * default options against each one. The expected scores encode the scoring rules, so several
 * tables carry worked numbers.
 */
#include "norl_mcp/route/route_question.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "model_gateway/automode/question_class.h"
#include "norl_mcp/route/route_words.h"
#include "route_candidates.h"

namespace norl {
namespace {

using testing::local_model;
using testing::online;
using testing::signed_out;

// Builds prefs with picks learned under one label only; learning and usual picks keep their
// defaults.
RoutePrefs learned(std::string label, std::vector<LearnedPick> picks) {
    RoutePrefs prefs;
    prefs.learned[std::move(label)] = std::move(picks);
    return prefs;
}

// Questions whose class the cases rely on.
constexpr std::string_view kEveryday = "hi";
// Five words, so a usual pick can apply to it, unlike the two-word "hi there".
constexpr std::string_view kEverydayLong = "tell me something nice please";
constexpr std::string_view kPrivateFacts = "what is my salary worth";  // private, facts, quick
constexpr std::string_view kPrivateWeb = "read the news about my password";  // private, needs the web
// A hard code question: it excludes a size 1 local model, and two close online scores on it count
// as a close call.
constexpr std::string_view kHardCode = "Please refactor this module thoroughly";
// A short facts question: a size 2 local model gets the quick-question bonus on it, and a size 1
// model does not.
constexpr std::string_view kFacts = "what is a cat";

// Mode defaults to direct. An empty ranked list leaves the ranking unchecked unless the mode is
// none.
struct Case {
    std::string_view title;
    std::string_view question;
    std::vector<RouteCandidate> candidates{};
    std::optional<RoutePrefs> prefs{};
    bool allow_online = false;
    bool force_private = false;
    std::string line;
    std::string mode = "direct";
    std::optional<std::string> pick{};
    std::vector<RankedCandidate> ranked{};
    std::vector<SkippedCandidate> skipped{};
};

void check(const Case& c) {
    // Attaches the case title to every failure inside check.
    SCOPED_TRACE(std::string(c.title));
    RouteResult result =
        route_question(c.question, c.candidates, c.prefs.value_or(RoutePrefs{}), c.allow_online, c.force_private, {});
    EXPECT_EQ(result.line, c.line);
    EXPECT_EQ(enum_name(result.mode), c.mode);
    EXPECT_EQ(result.pick, c.pick);
    EXPECT_EQ(result.skipped, c.skipped);
    // With mode none an empty ranked list is required, so a case where everyone is excluded must
    // rank no one.
    if (!c.ranked.empty() || c.mode == "none") {
        ASSERT_EQ(result.ranked.size(), c.ranked.size());
        for (std::size_t i = 0; i < c.ranked.size(); ++i) {
            EXPECT_EQ(result.ranked[i].name, c.ranked[i].name);
            EXPECT_EQ(result.ranked[i].notes, c.ranked[i].notes) << c.ranked[i].name;
            // EXPECT_DOUBLE_EQ allows only a few units in the last place, so expected values are
            // the scorer's three-decimal results, for example 0.435 for a raw 0.4348.
            EXPECT_DOUBLE_EQ(result.ranked[i].score, c.ranked[i].score) << c.ranked[i].name;
        }
    }
}

TEST(RouteQuestion, NobodyCanTakeIt) {
    // When every candidate is excluded the mode is none. The line names at most two exclusions
    // while skipped lists all of them, and Local is shown as "your computer", capitalised only
    // when it opens the sentence. A private question with no ready local model is refused rather
    // than sent online.
    const Case cases[] = {
        {.title = "no candidates", .question = kEveryday, .line = "No one can take this right now.", .mode = "none"},
        {.title = "private, local model not ready",
         .question = kPrivateFacts,
         .candidates = {local_model(2, false)},
         .line = "This looks private, so Norl keeps it on your computer, but no local model is ready. Download one or "
                 "allow online AIs for this question.",
         .mode = "none",
         .skipped = {{"Local", "has no model ready"}}},
        {.title = "private, no local candidate at all",
         .question = kPrivateFacts,
         .candidates = {online("Claude")},
         .line = "This looks private, so Norl keeps it on your computer, but no local model is ready. Download one or "
                 "allow online AIs for this question.",
         .mode = "none",
         .skipped = {{"Claude", "stays out of private questions"}}},
        {.title = "private, the local model cannot take it",
         .question = kPrivateWeb,
         .candidates = {online("Claude"), local_model(1)},
         .line = "This looks private, so Norl keeps it on your computer, but your local model can't look things up "
                 "online. Allow online AIs for this question or pick one yourself.",
         .mode = "none",
         .skipped = {{"Claude", "stays out of private questions"}, {"Local", "can't look things up online"}}},
        {.title = "at most two excluded named, your computer first with a capital",
         .question = kEveryday,
         .candidates = {local_model(2, false), signed_out("Gemini"), signed_out("Grok")},
         .line = "No one can take this right now. Your computer has no model ready, Gemini isn't signed in.",
         .mode = "none",
         .skipped = {{"Local", "has no model ready"}, {"Gemini", "isn't signed in"}, {"Grok", "isn't signed in"}}},
        {.title = "your computer second in lower case",
         .question = kEveryday,
         .candidates = {signed_out("Gemini"), local_model(2, false)},
         .line = "No one can take this right now. Gemini isn't signed in, your computer has no model ready.",
         .mode = "none",
         .skipped = {{"Gemini", "isn't signed in"}, {"Local", "has no model ready"}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(RouteQuestion, ExclusionRules) {
    RouteCandidate at_limit = online("Claude");
    at_limit.limit_wait = 30;
    RouteCandidate no_vision = online("Claude");
    // An online candidate is dropped with a limit_wait of 30 or at 85% plan use, and 99.5% is
    // shown as 100%, rounded half away from zero. Web questions drop the local model and any
    // candidate without web. Hard code questions drop a size 1 local model or one of unknown size,
    // but keep size 2.
    const Case cases[] = {
        {.title = "at its limit",
         .question = kEveryday,
         .candidates = {at_limit},
         .line = "No one can take this right now. Claude is at its limit for now.",
         .mode = "none",
         .skipped = {{"Claude", "is at its limit for now"}}},
        {.title = "plan at exactly 85%",
         .question = kEveryday,
         .candidates = {online("Claude", 85.0)},
         .line = "No one can take this right now. Claude has used 85% of its plan.",
         .mode = "none",
         .skipped = {{"Claude", "has used 85% of its plan"}}},
        {.title = "plan use rounded half away from zero",
         .question = kEveryday,
         .candidates = {online("Claude", 99.5)},
         .line = "No one can take this right now. Claude has used 100% of its plan.",
         .mode = "none",
         .skipped = {{"Claude", "has used 100% of its plan"}}},
        {.title = "needs the web: the local model and a candidate without web",
         .question = "what is the weather in Paris",
         .candidates = {local_model(3), online("Gemini"), [] {
                            // The same kind of candidate with web turned off, so only the web rule
                            // excludes it.
                            RouteCandidate offline = online("Grok");
                            offline.web = false;
                            return offline;
                        }()},
         .line = "Norl will ask Gemini for facts. Your computer can't look things up online, Grok can't look things "
                 "up online.",
         .pick = "Gemini",
         .skipped = {{"Local", "can't look things up online"}, {"Grok", "can't look things up online"}}},
        {.title = "hard question, small local model",
         .question = kHardCode,
         .candidates = {local_model(1), online("Claude")},
         .line = "Norl will ask Claude for code. Your computer is too small for this one.",
         .pick = "Claude",
         .ranked = {{"Claude", {}, 0.66}},
         .skipped = {{"Local", "is too small for this one"}}},
        {.title = "hard question, medium local model is kept",
         .question = kHardCode,
         .candidates = {local_model(2), online("Claude")},
         .line = "Norl will ask Claude for code.",
         .pick = "Claude",
         .ranked = {{"Claude", {}, 0.66}, {"Local", {}, 0.54}}},
        {.title = "hard question, unknown local size is too small",
         .question = kHardCode,
         .candidates = {local_model(std::nullopt)},
         .line = "No one can take this right now. Your computer is too small for this one.",
         .mode = "none",
         .skipped = {{"Local", "is too small for this one"}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(RouteQuestion, PrivateQuestions) {
    // Without allow_online a private question stays local, even on a size 1 model, and every
    // online candidate is skipped. With allow_online it goes online and the line gains the notice.
    // force_private makes a plain "hi" private.
    const Case cases[] = {
        {.title = "first routing keeps a small local model for a private question",
         .question = kPrivateFacts,
         .candidates = {local_model(1), online("Claude"), online("ChatGPT")},
         .line = "Norl will answer on your computer because it looks private. Claude stays out of private questions, "
                 "ChatGPT stays out of private questions.",
         .pick = "Local",
         .ranked = {{"Local", {"it looks private"}, 0.6}},
         .skipped = {{"Claude", "stays out of private questions"}, {"ChatGPT", "stays out of private questions"}}},
        {.title = "second routing goes online with the notice",
         .question = kPrivateFacts,
         .candidates = {online("Claude")},
         .allow_online = true,
         .line = "Norl will ask Claude for facts. This looks private, so Norl asks before it goes online.",
         .pick = "Claude",
         .ranked = {{"Claude", {}, 0.56}}},
        {.title = "the caller's flag makes a plain question private",
         .question = kEveryday,
         .candidates = {online("Claude")},
         .force_private = true,
         .line = "This looks private, so Norl keeps it on your computer, but no local model is ready. Download one or "
                 "allow online AIs for this question.",
         .mode = "none",
         .skipped = {{"Claude", "stays out of private questions"}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(RouteQuestion, ScoresAndNotes) {
    // Plan use above 50% costs 0.12 × (used − 50) / 35, so 84.6% gives 0.58 − 0.1186 = 0.461. A
    // metered key costs 0.05, so an unknown name at prior 0.5 scores 0.45. Learned picks blend as
    // (4 × prior + picks) / (4 + shown): one pick in one showing gives 3.32 / 5 = 0.664 with no
    // note.
    const Case cases[] = {
        {.title = "plan at 84.6% stays, with the penalty",
         .question = kEveryday,
         .candidates = {online("Claude", 84.6)},
         .line = "Norl will ask Claude because its plan is getting used up.",
         .pick = "Claude",
         .ranked = {{"Claude", {"its plan is getting used up"}, 0.461}}},
        {.title = "plan at 50% has no penalty",
         .question = kEveryday,
         .candidates = {online("Claude", 50.0)},
         .line = "Norl will ask Claude for everyday questions.",
         .pick = "Claude",
         .ranked = {{"Claude", {}, 0.58}}},
        {.title = "metered key and unknown name",
         .question = kEveryday,
         .candidates = {online("Mistral", std::nullopt, "metered")},
         .line = "Norl will ask Mistral because it costs per use.",
         .pick = "Mistral",
         .ranked = {{"Mistral", {"it costs per use"}, 0.45}}},
        {.title = "quick question, medium local model",
         .question = kFacts,
         .candidates = {local_model(2), online("ChatGPT")},
         .line = "Norl will answer on your computer because it is a quick question.",
         .pick = "Local",
         .ranked = {{"Local", {"it is a quick question"}, 0.79}, {"ChatGPT", {}, 0.6}}},
        {.title = "quick facts question, small local model gets no quick bonus",
         .question = kFacts,
         .candidates = {local_model(1)},
         .line = "Norl will answer on your computer for facts.",
         .pick = "Local",
         .ranked = {{"Local", {}, 0.46}}},
        {.title = "at most two notes in the line",
         .question = kEveryday,
         .candidates = {online("Claude", 70.0, "metered")},
         .prefs = learned("everyday", {{"Claude", 1, 2}}),
         .line = "Norl will ask Claude because you picked it 1 of 2 times for everyday questions, its plan is getting "
                 "used up.",
         .pick = "Claude",
         // (4 × 0.58 + 1) / 6 − 0.12 × 20/35 − 0.05
         .ranked = {{"Claude",
                     {"you picked it 1 of 2 times for everyday questions", "its plan is getting used up",
                      "it costs per use"},
                     0.435}}},
        {.title = "learned picks shown once move the score without a note",
         .question = kEveryday,
         .candidates = {online("Claude")},
         .prefs = learned("everyday", {{"Gemini", 1, 1}, {"Claude", 1, 1}}),
         .line = "Norl will ask Claude for everyday questions.",
         .pick = "Claude",
         .ranked = {{"Claude", {}, 0.664}}},
        {.title = "learning off ignores the learned picks",
         .question = kEveryday,
         .candidates = {online("Claude")},
         .prefs = [] {
             // One pick in five showings would lower the score to (2.32 + 1) / 9, so the plain
             // 0.58 shows the picks were ignored.
             RoutePrefs prefs = learned("everyday", {{"Claude", 1, 5}});
             prefs.learning_off = true;
             return prefs;
         }(),
         .line = "Norl will ask Claude for everyday questions.",
         .pick = "Claude",
         .ranked = {{"Claude", {}, 0.58}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(RouteQuestion, CloseCalls) {
    // 0.059 apart on a hard question is a close call in mode compare, and 0.07 is not. Claude at
    // 64.875% loses 0.12 × 14.875 / 35 = 0.051, leaving 0.609 against Gemini's 0.55. At 61.667% it
    // loses 0.04, leaving 0.62. Easy and private questions never compare, and equal scores put
    // ChatGPT before Claude by name.
    const Case cases[] = {
        {.title = "hard question, 0.04 apart",
         .question = kHardCode,
         .candidates = {online("ChatGPT"), online("Claude")},
         .line = "Close call between Claude and ChatGPT. Norl can ask both and you pick.",
         .mode = "compare",
         .pick = "Claude",
         .ranked = {{"Claude", {}, 0.66}, {"ChatGPT", {}, 0.62}}},
        {.title = "0.059 apart",
         .question = kHardCode,
         .candidates = {online("Claude", 64.875), online("Gemini")},
         .line = "Close call between Claude and Gemini. Norl can ask both and you pick.",
         .mode = "compare",
         .pick = "Claude",
         .ranked = {{"Claude", {"its plan is getting used up"}, 0.609}, {"Gemini", {}, 0.55}}},
        {.title = "0.07 apart",
         .question = kHardCode,
         .candidates = {online("Claude", 61.667), online("Gemini")},
         .line = "Norl will ask Claude because its plan is getting used up.",
         .pick = "Claude",
         .ranked = {{"Claude", {"its plan is getting used up"}, 0.62}, {"Gemini", {}, 0.55}}},
        {.title = "advice question counts as a close call",
         .question = "Should I buy a car or a bike",
         .candidates = {online("Claude"), online("ChatGPT")},
         .line = "Close call between Claude and ChatGPT. Norl can ask both and you pick.",
         .mode = "compare",
         .pick = "Claude"},
        {.title = "easy question is no close call",
         .question = kEveryday,
         .candidates = {online("Claude"), online("ChatGPT")},
         .line = "Norl will ask ChatGPT for everyday questions.",
         .pick = "ChatGPT",
         .ranked = {{"ChatGPT", {}, 0.58}, {"Claude", {}, 0.58}}},
        {.title = "local model named in a close call",
         .question = kHardCode,
         .candidates = {local_model(3), online("Claude")},
         .line = "Close call between Claude and your computer. Norl can ask both and you pick.",
         .mode = "compare",
         .pick = "Claude",
         .ranked = {{"Claude", {}, 0.66}, {"Local", {}, 0.61}}},
        {.title = "no close call for a private question",
         .question = "refactor my password checker thoroughly",
         .candidates = {online("Claude"), online("ChatGPT")},
         .allow_online = true,
         .line = "Norl will ask Claude for code. This looks private, so Norl asks before it goes online.",
         .pick = "Claude",
         .ranked = {{"Claude", {}, 0.66}, {"ChatGPT", {}, 0.62}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(RouteQuestion, UsualPick) {
    const RoutePrefs prefs = learned("everyday", {{"Claude", 5, 6}, {"Local", 3, 9}});
    // The usual pick applies only to questions of three words or more, and it decides directly
    // with the pick count as its reason. On the second routing of a private question the privacy
    // notice follows. With two words, or with usual picks off, scoring decides: Claude gets (4 ×
    // 0.58 + 5) / 10 = 0.732.
    const Case cases[] = {
        {.title = "three words or more",
         .question = kEverydayLong,
         .candidates = {local_model(2), online("Claude"), signed_out("Gemini")},
         .prefs = prefs,
         .line = "Norl will ask Claude. You picked it 5 of 6 times for everyday questions. Gemini isn't signed in.",
         .pick = "Claude",
         .skipped = {{"Gemini", "isn't signed in"}}},
        {.title = "usual pick of a private question on the second routing",
         .question = "what is my salary worth",
         .candidates = {online("ChatGPT")},
         .prefs = learned("facts", {{"ChatGPT", 3, 3}}),
         .allow_online = true,
         .line = "Norl will ask ChatGPT. You picked it 3 of 3 times for facts. This looks private, so Norl asks "
                 "before it goes online.",
         .pick = "ChatGPT"},
        {.title = "fewer than three words: scored instead",
         .question = "hi there",
         .candidates = {local_model(2), online("Claude")},
         .prefs = prefs,
         .line = "Norl will ask Claude because you picked it 5 of 6 times for everyday questions.",
         .pick = "Claude",
         // Claude (4 × 0.58 + 5) / 10; Local (4 × 0.5 + 3) / 13 + 0.25 + 0.04
         .ranked = {{"Claude", {"you picked it 5 of 6 times for everyday questions"}, 0.732},
                    {"Local", {"you picked it 3 of 9 times for everyday questions", "it is a quick question"}, 0.675}}},
        {.title = "usual picks switched off",
         .question = kEverydayLong,
         .candidates = {online("Claude")},
         .prefs = [&] {
             // A copy of the shared prefs with usual picks off but learning still on, so the
             // learned count still appears as a reason.
             RoutePrefs off = prefs;
             off.usual_picks = false;
             return off;
         }(),
         .line = "Norl will ask Claude because you picked it 5 of 6 times for everyday questions.",
         .pick = "Claude"},
    };
    for (const Case& c : cases) check(c);
}

TEST(RouteQuestion, UsualPickRule) {
    const std::vector<std::string> names = {"Claude", "Local"};
    struct Case {
        std::vector<LearnedPick> picks;
        bool usual;
    };
    // A usual pick needs at least 3 picks, more than half of its showings, a lead of at least 2
    // picks over the runner-up and a name among the candidates. So 3 in 5 passes and 3 in 6 does
    // not. The near-maximum counts are only one apart and must still be refused.
    const Case cases[] = {
        {{{"Claude", 3, 5}}, true},                         // 0.6 of the times shown
        {{{"Claude", 3, 6}}, false},                        // 0.5
        {{{"Claude", 2, 2}}, false},                        // fewer than 3 picks
        {{{"Claude", 5, 5}, {"Local", 3, 3}}, true},        // 2 ahead of the second
        {{{"Claude", 5, 5}, {"Local", 4, 4}}, false},       // only 1 ahead
        {{{"Claude", 3, 0}}, false},                        // never shown
        {{{"Gemini", 9, 9}}, false},                        // not among the names
        {{{"Claude", 4294967295U, 4294967295U}, {"Local", 4294967294U, 1}}, false},  // no wrap-around
        {{}, false},
    };
    for (const Case& c : cases) {
        auto pick = usual_pick(learned("code", c.picks), "code", names);
        EXPECT_EQ(pick.has_value(), c.usual) << (c.picks.empty() ? "empty" : c.picks[0].name);
    }
    // Learning off, or asking about a label with no learned picks, gives no usual pick.
    RoutePrefs off = learned("code", {{"Claude", 3, 3}});
    off.learning_off = true;
    EXPECT_FALSE(usual_pick(off, "code", names));
    EXPECT_FALSE(usual_pick(learned("code", {{"Claude", 3, 3}}), "ideas", names));
}

TEST(RouteQuestion, RankingOrder) {
    std::vector<RankedCandidate> ranked = {
        {"Beta", {}, 0.5}, {"Claude", {}, 0.5}, {"alpha", {}, 0.5}, {"claude", {}, 0.5}, {"Top", {}, 0.7}};
    // Higher scores come first. Ties order by name ignoring case, and names that are equal
    // ignoring case put the later byte order first, so claude precedes Claude.
    std::stable_sort(ranked.begin(), ranked.end(), compare_route_candidates);
    std::vector<std::string> names;
    for (const RankedCandidate& entry : ranked) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Top", "alpha", "Beta", "claude", "Claude"}));

    // Names equal ignoring case, the same score through routing: the later
    // exact name in byte order first.
    RouteResult result =
        route_question(kEveryday, {online("CLAUDE"), online("claude")}, {}, false, false, {});
    ASSERT_EQ(result.ranked.size(), 2u);
    // Neither CLAUDE nor claude matches a family prior exactly, so both score the same and byte
    // order decides.
    EXPECT_EQ(result.ranked[0].name, "claude");
    EXPECT_EQ(result.pick, "claude");
}

TEST(RouteQuestion, FamilyPriorsAndWords) {
    // Priors need an exact family and name; a lower-case name or a trailing space falls back to
    // 0.5.
    EXPECT_EQ(family_prior("code", "Claude"), 0.66);
    EXPECT_EQ(family_prior("numbers", "ChatGPT"), 0.64);
    EXPECT_EQ(family_prior("ideas", "Grok"), 0.57);
    EXPECT_EQ(family_prior("everyday", "Gemini"), 0.57);
    EXPECT_EQ(family_prior("code", "claude"), 0.5);
    EXPECT_EQ(family_prior("code", "Claude "), 0.5);
    // Only the exact name Local is worded as "your computer"; any other name, even "local", is
    // asked by name.
    EXPECT_EQ(route_line("Local"), "Norl will answer on your computer");
    EXPECT_EQ(route_line("local"), "Norl will ask local");
    EXPECT_EQ(route_display_name("Local"), "your computer");
    EXPECT_EQ(route_display_name("Gemini"), "Gemini");
    EXPECT_EQ(join_with_comma(std::vector<std::string>{}), "");
    EXPECT_EQ(join_with_comma(std::vector<std::string>{"a", "b", "c"}), "a, b, c");
}

}  // namespace
}  // namespace norl
