/*
 * Tests task_type_from_label, which maps a label within one vocabulary to a TaskType by exact
 * match: case, leading spaces, prefixes, the colon and embedded NUL bytes all count. The same
 * label can map to different task types, or to none, depending on the vocabulary. It also checks
 * each classifier label of the question vocabulary and the hyphenated spellings that
 * task_type_value and task_type_name give.
 */
#include "model_gateway/automode/taxonomy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norl {
namespace {

// Short aliases for the vocabularies so the case table fits on one line each.
constexpr auto kQuestion = TaskVocabulary::question_labels;
constexpr auto kDeclared = TaskVocabulary::norl_task_v1;
constexpr auto kModelTask = TaskVocabulary::model_task;
constexpr auto kAgentAction = TaskVocabulary::agent_action;

TEST(TaskTypeFromLabel, ExactLookupsPerVocabulary) {
    struct Case {
        TaskVocabulary vocabulary;
        std::string label;
        std::optional<TaskType> expected;
    };
    // "advice" and "research" show that each vocabulary has its own rows: a label found in one may
    // be missing from another.
    const Case cases[] = {
        {kDeclared, "coding", TaskType::code_write},
        {kModelTask, "coding", TaskType::code_write},
        {kQuestion, "coding", std::nullopt},          // a label of other vocabularies only
        {kQuestion, "facts", TaskType::quick_chat},
        {kQuestion, "Facts", std::nullopt},           // case matters
        {kQuestion, " facts", std::nullopt},          // no trimming
        {kQuestion, "fact", std::nullopt},            // no prefix match
        {kQuestion, "factsx", std::nullopt},
        {kQuestion, "facts:web", TaskType::research}, // the colon is part of the label
        {kQuestion, "writing:summarize", TaskType::summary},
        {kQuestion, "code", TaskType::code_write},
        {kDeclared, "agentic", TaskType::act},
        {kDeclared, "long-context", TaskType::summary},
        {kDeclared, "vision", TaskType::quick_chat},
        {kDeclared, "writing", TaskType::writing},
        {kDeclared, "advice", std::nullopt},
        {kQuestion, "advice", TaskType::reasoning},
        {kDeclared, "research", TaskType::research},
        {kAgentAction, "research", TaskType::research},
        {kModelTask, "research", std::nullopt},
        {kModelTask, "classification", TaskType::extraction},
        {kAgentAction, "answer:code", TaskType::code_write},
        {kAgentAction, "edit_code", TaskType::code_change},
        {kAgentAction, "builder", TaskType::build_app},
        {kAgentAction, "read_code", TaskType::review},
        {kAgentAction, "run_tests", TaskType::tests},
        {kAgentAction, "run-tests", std::nullopt},
        {kAgentAction, "private_text", TaskType::quick_chat},
        {kDeclared, "", std::nullopt},
        {kDeclared, std::string("coding\0", 7), std::nullopt},  // the length counts too
        {static_cast<TaskVocabulary>(4), "coding", std::nullopt},  // a vocabulary without rows
    };
    for (const Case& c : cases)
        EXPECT_EQ(task_type_from_label(c.vocabulary, c.label), c.expected)
            << static_cast<int>(c.vocabulary) << " " << c.label;
}

// The seven labels of the question vocabulary each map to a task type, several of them to the same
// one.
TEST(TaskTypeFromLabel, EveryClassifierLabelHasATaskType) {
    struct Case {
        std::string_view label;
        TaskType expected;
    };
    const Case cases[] = {
        {"code", TaskType::code_write},     {"ideas", TaskType::writing},     {"writing", TaskType::writing},
        {"numbers", TaskType::reasoning},   {"advice", TaskType::reasoning},  {"facts", TaskType::quick_chat},
        {"everyday", TaskType::quick_chat},
    };
    for (const Case& c : cases) EXPECT_EQ(task_type_from_label(kQuestion, c.label), c.expected) << c.label;
}

TEST(TaskTypeName, SpellingsAsTextAndJson) {
    // Underscores in the enum names become hyphens in both the text name and the JSON value.
    EXPECT_EQ(task_type_value(TaskType::act), OrderedJson("act"));
    EXPECT_EQ(task_type_value(TaskType::quick_chat), OrderedJson("quick-chat"));
    // dump_compact writes the JSON string value with its quotes.
    EXPECT_EQ(dump_compact(task_type_value(TaskType::code_change)), "\"code-change\"");
    EXPECT_EQ(task_type_name(TaskType::build_app), "build-app");
}

}  // namespace
}  // namespace norl
