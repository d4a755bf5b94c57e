#pragma once
// The argument readers that the hub tools share: the question, the private
// flag and a list of AI ids from list_my_ais.
#include <expected>
#include <string>
#include <vector>

#include "core/json.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

struct QuestionArgs {
    std::string question;  // trimmed
    bool is_private = false;
};

// `question`: a string of 1 to 8000 bytes once Unicode white space is
// trimmed from both ends, holding no tag characters the user could not see.
Result<std::string> read_question(const Json& arguments);

// The question, then `private`: absent is false, otherwise strictly a boolean.
Result<QuestionArgs> read_question_args(const Json& arguments);

// The value of `ais`: 1 to 4 strings of 1 to 200 bytes each, in the given
// order and untrimmed.
Result<std::vector<std::string>> collect_ai_ids(const Json& value);

}  // namespace norl
