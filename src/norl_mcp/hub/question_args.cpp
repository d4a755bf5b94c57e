/*
 * Checks the shared hub tool arguments in a parsed JSON object. Each reader stops at its first
 * failure and returns a fixed sentence naming the bad argument. read_question_args builds on
 * read_question, and collect_ai_ids is given the `ais` value itself.
 */
#include "norl_mcp/hub/question_args.h"

#include "core/utf8.h"
#include "norl_mcp/mcp_constants.h"

namespace norl {
namespace {

// These sentences are built at static initialization from the byte and count limits.
const std::string kBadQuestion = "Write a question of at most " + std::to_string(kMaxQuestionBytes) + " bytes.";
constexpr const char* kHiddenCharacters =
    "The question contains hidden characters that the user could not see. Remove them and ask again.";
constexpr const char* kBadPrivate = "private must be true or false.";
const std::string kBadAis = "ais must list 1 to " + std::to_string(kMaxAskedAis) + " ids from list_my_ais.";

// Tag characters and the supplementary variation selectors: invisible in
// the Norl window, yet read by a model.
constexpr CodePointRange kHiddenTags[] = {{0xE0000, 0xE007F}, {0xE0100, 0xE01EF}};

}  // namespace

Result<std::string> read_question(const Json& arguments) {
    auto found = arguments.find("question");
    if (found == arguments.end() || !found->is_string()) return fail(kBadQuestion);
    // Trimming comes first so that surrounding white space does not count against the limit, which
    // is measured in bytes.
    std::string_view question = trim_unicode_space(found->get_ref<const std::string&>());
    if (question.empty() || question.size() > kMaxQuestionBytes) return fail(kBadQuestion);
    // Any code point in either hidden range rejects the whole question.
    if (contains_any_of(question, kHiddenTags)) return fail(kHiddenCharacters);
    return std::string(question);
}

Result<QuestionArgs> read_question_args(const Json& arguments) {
    std::string question = TRY(read_question(arguments));
    auto flag = arguments.find("private");
    if (flag != arguments.end() && !flag->is_boolean()) return fail(kBadPrivate);
    // A missing `private` reads as false.
    return QuestionArgs{std::move(question), flag != arguments.end() && flag->get<bool>()};
}

Result<std::vector<std::string>> collect_ai_ids(const Json& value) {
    // The array's size is checked before any element, so an empty array or one with too many
    // entries fails at once.
    if (!value.is_array() || value.empty() || value.size() > kMaxAskedAis) return fail(kBadAis);
    std::vector<std::string> ids;
    for (const Json& element : value) {
        if (!element.is_string()) return fail(kBadAis);
        const std::string& id = element.get_ref<const std::string&>();
        // Ids are kept as given, with no trimming and no duplicate check.
        if (id.empty() || id.size() > kMaxListedIdBytes) return fail(kBadAis);
        ids.push_back(id);
    }
    return ids;
}

}  // namespace norl
