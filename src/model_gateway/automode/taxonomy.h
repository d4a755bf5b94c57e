#pragma once
// The task taxonomy: task-type labels arrive from several vocabularies
// (the classifier's question labels, the task types an agent may declare,
// model-task and agent-action labels), and each (vocabulary, label) pair
// stands for one task type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "model_gateway/automode/ledger_enums.h"

namespace norl {

enum class TaskVocabulary : std::uint8_t {
    question_labels = 0,  // the labels of classify_question, plus "facts:web" and "writing:summarize"
    norl_task_v1 = 1,     // the task types an agent may declare ("norl-task-v1")
    model_task = 2,
    agent_action = 3,
};

// Exact and case-sensitive, no trimming; none for a label the vocabulary
// does not hold.
std::optional<TaskType> task_type_from_label(TaskVocabulary vocabulary, std::string_view label);

// The task type's name as a JSON string value, such as "quick-chat", and as
// text.
OrderedJson task_type_value(TaskType type);
std::string task_type_name(TaskType type);

}  // namespace norl
