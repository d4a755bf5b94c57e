/*
 * Defines the MCP tool table once. Each row pairs a name, a gate, a description, input properties,
 * required keys, behaviour hints and a handler. tool_table builds the rows on first use and
 * returns the same vector afterwards. tool_offered decides from a row's gate whether it is shown,
 * and tool_input_schema wraps its properties in a closed object schema, adding the routing options
 * where allowed. The limit sentences in descriptions are built from the shared rate-limit tables,
 * so the text follows their numbers.
 */
#include "norl_mcp/tool_table.h"

#include "download/catalog_service.h"
#include "model_gateway/automode/ledger_enums.h"
#include "norl_mcp/async_tasks.h"
#include "norl_mcp/fit_check.h"
#include "norl_mcp/hub/ask_best.h"
#include "norl_mcp/hub/ask_my_ais.h"
#include "norl_mcp/hub/list_my_ais.h"
#include "norl_mcp/hub/rate_limits.h"
#include "norl_mcp/hub/report_outcome.h"
#include "norl_mcp/hub/route_explain.h"
#include "norl_mcp/local_model_tools.h"
#include "norl_mcp/mcp_constants.h"
#include "norl_mcp/pull_model.h"

namespace norl {
namespace {

// "30 per minute"
std::string per_window(const RateLimit& limit) {
    return std::to_string(limit.maximum) + " per " + std::string(limit.window_text);
}

// Three hint presets cover a read-only local tool, a tool that changes local state, and a tool
// that reaches outside this computer. annotations turns each into the MCP hint fields.
constexpr ToolHints kReadsLocal{.read_only = true, .open_world = false};
constexpr ToolHints kChangesLocal{.read_only = false, .open_world = false};
constexpr ToolHints kReachesOut{.read_only = false, .open_world = true};

// The property schemas that several tools share; each tool gets its own copy.
Json local_model_choice() {
    // run_local_model and chat offer this same schema under both "model" and "model_id".
    return {{"type", "string"}, {"description", "Optional installed id from list_local_models; otherwise the current local model."}};
}
// The bound of 1 to kMaxTokenLimit sits in the schema itself, so clients see it before they call.
Json token_budget() { return {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxTokenLimit}}; }
// Used for run_local_model's prompt and for both chat's message and its prompt.
Json prompt_text() { return {{"type", "string"}, {"maxLength", kMaxPromptBytes}}; }
Json hub_question() {
    return {{"type", "string"},
            {"maxLength", kMaxQuestionBytes},
            {"description", "The full question. Sent exactly as written to the one AI Norl picks, so include what it needs."}};
}
Json private_flag() {
    return {{"type", "boolean"},
            {"description",
             "Mark the question private. Private questions stay on this computer unless the user taps Allow once in "
             "Norl. Norl also spots many private questions on its own."}};
}
// fit_check accepts this under both ram_gb and ram.
Json memory_size() { return {{"type", "number"}, {"minimum", 1}, {"maximum", kMaxRamGigabytes}}; }
// min_items differs per tool: 1 for ask_my_ais and kMinComparedAis for ask_compare. The upper
// bound is always kMaxAskedAis, the same constant the descriptions quote.
Json listed_ids(std::size_t min_items, const std::string& description) {
    return {{"type", "array"},
            {"items", {{"type", "string"}, {"maxLength", kMaxListedIdBytes}}},
            {"minItems", min_items},
            {"maxItems", kMaxAskedAis},
            {"description", description}};
}

// Merged only into rows with routing_options set, and only while the decision core is on. The
// taskType enum lists the names of the TaskType values.
Json routing_properties() {
    return {{"taskType", {{"type", "string"}, {"enum", enum_names<TaskType>()}}},
            {"mustBeLocal", {{"type", "boolean"}}},
            {"maxCostUsd", {{"type", "number"}, {"minimum", 0}}},
            {"hasCheck", {{"type", "boolean"}}}};
}

// For kReadsLocal the result is {"readOnlyHint": true, "openWorldHint": false}. kChangesLocal and
// kReachesOut also get destructiveHint false.
Json annotations(ToolHints hints) {
    Json result = {{"readOnlyHint", hints.read_only}, {"openWorldHint", hints.open_world}};
    // A tool that changes something says whether the change destroys.
    if (!hints.read_only) result["destructiveHint"] = false;
    return result;
}

// The handlers of the tools this file knows by their own signatures.
boost::asio::awaitable<ToolOutcome> list_local_models_call(ToolCall call) {
    // This tool uses no arguments, name or token; only the state and the executor are passed on.
    return list_local_models_tool(std::move(call.state), std::move(call.blocking));
}

// run_local_model and chat both use this handler, and the tool name is passed along with the
// arguments.
boost::asio::awaitable<ToolOutcome> local_prompt_call(ToolCall call) {
    return local_prompt_tool(std::move(call.state), std::move(call.name), std::move(call.arguments),
                             std::move(call.token), std::move(call.blocking));
}

boost::asio::awaitable<ToolOutcome> list_my_ais_call(ToolCall call) {
    return list_my_ais_tool(std::move(call.state), std::move(call.blocking));
}

boost::asio::awaitable<ToolOutcome> fit_check_call(ToolCall call) {
    // The lambda captures the models directory, data directory and arguments by value, so it does
    // not refer to call while it runs on the blocking executor.
    auto check = [models = models_dir(call.state.downloads), data_dir = call.state.data_dir,
                  arguments = std::move(call.arguments)] { return fit_check_tool(models, data_dir, arguments); };
    // fit_check_tool reads files, so it runs on the blocking executor while this coroutine waits
    // for its outcome.
    ToolOutcome reply = co_await run_blocking(call.blocking, check);
    co_return reply;
}

// Row order is the order tools/list returns. The eight always-offered tools come first, then
// route_explain and ask_best, then report_outcome, which gives 8, 10 or 11 entries.
std::vector<ToolRow> tool_rows() {
    // One empty object is copied into each row that takes no arguments.
    const Json none = Json::object();
    // ask_my_ais and ask_compare share ask_my_ais_tool, and only route_explain and ask_best set
    // routing_options. chat lists no required key, so a call with neither message nor prompt still
    // passes the shared checks.
    return {
        {.name = "list_local_models",
         .gate = ToolGate::always,
         .description = "List eligible installed GGUF chat models.",
         .properties = none,
         .required = {},
         .hints = kReadsLocal,
         .routing_options = false,
         .handler = list_local_models_call},
        {.name = "run_local_model",
         .gate = ToolGate::always,
         .description =
             "Offload work to a model on this computer: summaries, drafts, classification, bulk text. Free and "
             "private; the prompt stays local. The result names the model that ran. Loading changes the model shared "
             "by local agents. " +
             kRunLocalLimitText,
         .properties = {{"model", local_model_choice()},
                        {"model_id", local_model_choice()},
                        {"prompt", prompt_text()},
                        {"max_tokens", token_budget()}},
         .required = {"prompt"},
         .hints = kChangesLocal,
         .routing_options = false,
         .handler = local_prompt_call},
        {.name = "chat",
         .gate = ToolGate::always,
         .description = "Ask a local model. Each call is independent; prompts and replies stay local.",
         .properties = {{"model", local_model_choice()},
                        {"model_id", local_model_choice()},
                        {"message", prompt_text()},
                        {"prompt", prompt_text()},
                        {"max_tokens", token_budget()}},
         .required = {},
         .hints = kChangesLocal,
         .routing_options = false,
         .handler = local_prompt_call},
        {.name = "pull_model",
         .gate = ToolGate::always,
         .description =
             "Download the catalog default GGUF through Norl's pinned SHA-256 path. Sends the catalog id, never "
             "prompts. Call again to check progress. No arbitrary URL or path.",
         .properties = {{"id", {{"type", "string"}, {"maxLength", kMaxCatalogIdBytes}}}},
         .required = {"id"},
         .hints = kReachesOut,
         .routing_options = false,
         .handler = pull_model_tool},
        {.name = "list_my_ais",
         .gate = ToolGate::always,
         .description =
             "List the AIs the user connected in Norl that are ready now, plus the selected local model. Ids only: no "
             "keys, no account details. Nothing is sent to any AI.",
         .properties = none,
         .required = {},
         .hints = kReadsLocal,
         .routing_options = false,
         .handler = list_my_ais_call},
        {.name = "ask_my_ais",
         .gate = ToolGate::always,
         .description =
             "Get a multi-AI answer. Norl asks the user's own connected AIs and local model the same question and "
             "returns every answer with provenance, Norl's take (They agree / They differ on) and a pick. The question "
             "leaves this computer for cloud accounts and uses the user's plans, so the user must allow it in the Norl "
             "window (once, or always for this app). On needs_approval, ask the user to allow it in Norl, then call "
             "again with the same arguments. " +
             kAskLimitsText,
         .properties = {{"question",
                         {{"type", "string"},
                          {"maxLength", kMaxQuestionBytes},
                          {"description",
                           "The full question. Sent exactly as written, with no other context, so include what the AIs "
                           "need."}}},
                        {"ais",
                         listed_ids(1, "Optional ids from list_my_ais. Default: every ready AI except the app that is "
                                       "asking, at most " +
                                           std::to_string(kMaxAskedAis) + ".")},
                        {"include_self",
                         {{"type", "boolean"},
                          {"description", "Also ask the same AI family as the calling app. Default false."}}}},
         .required = {"question"},
         .hints = kReachesOut,
         .routing_options = false,
         .handler = ask_my_ais_tool},
        {.name = "ask_compare",
         .gate = ToolGate::always,
         .description = kCompareText + " No pick: you or the user decide. Same consent and limits as ask_my_ais.",
         .properties = {{"question",
                         {{"type", "string"},
                          {"maxLength", kMaxQuestionBytes},
                          {"description", "The full question. Sent exactly as written."}}},
                        {"ais", listed_ids(kMinComparedAis, "Ids from list_my_ais.")}},
         .required = {"question", "ais"},
         .hints = kReachesOut,
         .routing_options = false,
         .handler = ask_my_ais_tool},
        {.name = "fit_check",
         .gate = ToolGate::always,
         .description =
             "Estimate installed-model memory fit using measured RAM/chip or supplied ram_gb and chip. No network or "
             "speed claim.",
         .properties = {{"ram_gb", memory_size()},
                        {"ram", memory_size()},
                        {"chip", {{"type", "string"}, {"maxLength", kMaxChipBytes}}}},
         .required = {},
         .hints = kReadsLocal,
         .routing_options = false,
         .handler = fit_check_call},
        {.name = "route_explain",
         .gate = ToolGate::ask_best,
         .description =
             "Show who Norl would ask for this question and why, in one line, without sending it anywhere. Same "
             "choice as ask_best: this computer, a plan the user already pays for, or an API key. Nothing leaves "
             "this computer. Limit: 120 per minute.",
         .properties = {{"question", hub_question()}, {"private", private_flag()}},
         .required = {"question"},
         .hints = kReadsLocal,
         .routing_options = true,
         .handler = route_explain_tool},
        {.name = "ask_best",
         .gate = ToolGate::ask_best,
         .description =
             "Ask my best AI: Norl picks the one AI the user would pick for this question (this computer, a plan "
             "they pay for, or an API key), asks it, and returns the answer with a one-line why and provenance. "
             "Private questions stay on this computer unless the user taps. The first time, the user must allow "
             "this app in Norl; on needs_approval, ask them to allow it, then call again with the same arguments. "
             "Limit for cloud answers: 12 per 10 minutes, 60 per day. " +
             kLocalAnswersLimitText,
         .properties = {{"question", hub_question()}, {"private", private_flag()}},
         .required = {"question"},
         .hints = kReachesOut,
         .routing_options = true,
         .handler = ask_best_tool},
        {.name = "report_outcome",
         .gate = ToolGate::report_outcome,
         .description =
             "Report an agent check for an answered ask_best decision issued to this client in the last hour. "
             "Counts as low-weight agent evidence. No prompt or answer is stored.",
         .properties = {{"decisionId", {{"type", "string"}, {"maxLength", kMaxDecisionIdBytes}}},
                        {"check", {{"type", "string"}, {"enum", {"tests", "build", "play", "schema", "run", "end-state"}}}},
                        {"passed", {{"type", "boolean"}}}},
         .required = {"decisionId", "check", "passed"},
         .hints = kChangesLocal,
         .routing_options = false,
         .handler = report_outcome_tool},
    };
}

}  // namespace

// Uses the first local limit. For example, maximum 30 with window "minute" gives "Limit: 30 runs
// per minute."
const std::string kRunLocalLimitText =
    "Limit: " + std::to_string(kLocalLimits[0].maximum) + " runs per " + std::string(kLocalLimits[0].window_text) + ".";
// Names the first two cloud limits. The first is written as "calls per" its window, and the second
// through per_window.
const std::string kAskLimitsText = "Limit: " + std::to_string(kCloudLimits[0].maximum) + " calls per " +
                                   std::string(kCloudLimits[0].window_text) + ", " + per_window(kCloudLimits[1]) + ".";
const std::string kLocalAnswersLimitText =
    "Answers from this computer use the local limit (" + per_window(kLocalLimits[0]) + ").";
// The range uses the same constants as ask_compare's ais schema, so the sentence and the minItems
// and maxItems bounds agree.
const std::string kCompareText = "Ask " + std::to_string(kMinComparedAis) + " to " + std::to_string(kMaxAskedAis) +
                                 " named AIs from list_my_ais the same question and get the answers side by side "
                                 "with provenance and Norl's take (They agree / They differ on).";

const std::vector<ToolRow>& tool_table() {
    // A function-local static is built on the first call, and every later call returns the same
    // vector. Row pointers handed out by offered_tool therefore stay valid.
    static const std::vector<ToolRow> rows = tool_rows();
    return rows;
}

// report_outcome rows need all three gates open, while ask_best rows need only ask_best.
bool tool_offered(const ToolRow& row, const ToolGates& gates) {
    switch (row.gate) {
        case ToolGate::always:
            return true;
        case ToolGate::ask_best:
            return gates.ask_best;
        case ToolGate::report_outcome:
            return gates.ask_best && gates.decision_core && gates.route_ledger;
    }
    // Reached only for a gate value outside the three named ones.
    return false;
}

Json tool_input_schema(const ToolRow& row, const ToolGates& gates) {
    // The properties are copied, so the merge below never changes the stored row.
    Json properties = row.properties;
    // update overwrites keys of the same name, so a routing key would replace a row property that
    // shares its name.
    if (row.routing_options && gates.decision_core) properties.update(routing_properties());
    // additionalProperties false states in the schema what check_tool_call enforces: no key
    // outside properties.
    Json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    // Left out when empty, as for chat and fit_check.
    if (!row.required.empty()) schema["required"] = row.required;
    return schema;
}

// For example, chat under any gates gives its name and description, an inputSchema with five
// properties and no required list, and annotations with all three hints false.
Json tool_definition(const ToolRow& row, const ToolGates& gates) {
    return {{"name", row.name},
            {"description", row.description},
            {"inputSchema", tool_input_schema(row, gates)},
            {"annotations", annotations(row.hints)}};
}

}  // namespace norl
