/*
 * Maps a (vocabulary, label) pair to a task type by searching one constant table from the top, and
 * turns a task type into its JSON value or its name through the shared enum helpers.
 */
#include "model_gateway/automode/taxonomy.h"

#include <algorithm>
#include <array>

namespace norl {
namespace {

// One row of the table; a label may appear once per vocabulary, with a different task type in
// each.
struct TaxonomyRow {
    std::string_view label;
    TaskVocabulary vocabulary;
    TaskType type;
};

using enum TaskType;
// Short names keep each table row on one line.
constexpr TaskVocabulary kQuestion = TaskVocabulary::question_labels;
constexpr TaskVocabulary kDeclared = TaskVocabulary::norl_task_v1;
constexpr TaskVocabulary kModelTask = TaskVocabulary::model_task;
constexpr TaskVocabulary kAgentAction = TaskVocabulary::agent_action;

// Within one vocabulary every label is unique; the same label may mean
// different things in different vocabularies ("coding", "research", "writing").
constexpr std::array<TaxonomyRow, 39> kTaxonomy = {{
    {"everyday", kQuestion, quick_chat},
    {"facts", kQuestion, quick_chat},
    {"facts:web", kQuestion, research},
    {"numbers", kQuestion, reasoning},
    {"advice", kQuestion, reasoning},
    {"writing", kQuestion, writing},
    {"writing:summarize", kQuestion, summary},
    {"ideas", kQuestion, writing},
    {"code", kQuestion, code_write},
    {"quick-chat", kDeclared, quick_chat},
    {"reasoning", kDeclared, reasoning},
    {"writing", kDeclared, writing},
    {"research", kDeclared, research},
    {"coding", kDeclared, code_write},
    {"agentic", kDeclared, act},
    {"long-context", kDeclared, summary},
    {"vision", kDeclared, quick_chat},
    {"general", kModelTask, quick_chat},
    {"coding", kModelTask, code_write},
    {"tests", kModelTask, tests},
    {"documentation", kModelTask, writing},
    {"extraction", kModelTask, extraction},
    {"classification", kModelTask, extraction},
    {"answer", kAgentAction, quick_chat},
    {"answer:code", kAgentAction, code_write},
    {"read_files", kAgentAction, summary},
    {"edit_code", kAgentAction, code_change},
    {"run_tests", kAgentAction, tests},
    {"builder", kAgentAction, build_app},
    {"review", kAgentAction, review},
    {"read_code", kAgentAction, review},
    {"research", kAgentAction, research},
    {"read_folder", kAgentAction, act},
    {"private_text", kAgentAction, quick_chat},
    {"send_message", kAgentAction, act},
    {"spend", kAgentAction, act},
    {"browse", kAgentAction, act},
    {"write_files", kAgentAction, act},
    {"run_command", kAgentAction, act},
}};

}  // namespace

// A linear scan of the 39 rows. Because labels are unique within a vocabulary, the first match is
// the only one. For example, ("coding", norl_task_v1) gives code_write, while ("coding",
// question_labels) gives none, because that vocabulary uses "code".
std::optional<TaskType> task_type_from_label(TaskVocabulary vocabulary, std::string_view label) {
    auto row = std::find_if(kTaxonomy.begin(), kTaxonomy.end(), [&](const TaxonomyRow& candidate) {
        return candidate.vocabulary == vocabulary && candidate.label == label;
    });
    // Labels are compared byte for byte, so "Coding" or " coding" match no row.
    if (row == kTaxonomy.end()) return std::nullopt;
    return row->type;
}

// Both conversions rely on the enum's own name table, so a task type's JSON value and its text are
// the same name.
OrderedJson task_type_value(TaskType type) { return to_json_value(type); }

std::string task_type_name(TaskType type) { return std::string(enum_name(type)); }

}  // namespace norl
