#include "norl_mcp/tool_list.h"

#include "model_gateway/automode/switches.h"
#include "updates.h"

namespace norl {
namespace {

struct Hints {
    bool read_only;
    bool open_world;
};

Json annotations(Hints hints) {
    Json result = {{"readOnlyHint", hints.read_only}, {"openWorldHint", hints.open_world}};
    // A tool that changes something says whether the change destroys.
    if (!hints.read_only) result["destructiveHint"] = false;
    return result;
}

Json tool(const char* name, const char* description, Json properties, Json required, Hints hints) {
    Json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty()) schema["required"] = std::move(required);
    return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)},
            {"annotations", annotations(hints)}};
}

constexpr Hints kReadsLocal{.read_only = true, .open_world = false};
constexpr Hints kChangesLocal{.read_only = false, .open_world = false};
constexpr Hints kReachesOut{.read_only = false, .open_world = true};

Json local_model_choice() {
    return {{"type", "string"}, {"description", "Optional installed id from list_local_models; otherwise the current local model."}};
}
Json token_budget() { return {{"type", "integer"}, {"minimum", 1}, {"maximum", 2048}}; }
Json prompt_text() { return {{"type", "string"}, {"maxLength", 32768}}; }
Json hub_question() {
    return {{"type", "string"},
            {"maxLength", 8000},
            {"description", "The full question. Sent exactly as written to the one AI Norl picks, so include what it needs."}};
}
Json private_flag() {
    return {{"type", "boolean"},
            {"description",
             "Mark the question private. Private questions stay on this computer unless the user taps Allow once in "
             "Norl. Norl also spots many private questions on its own."}};
}
Json memory_size() { return {{"type", "number"}, {"minimum", 1}, {"maximum", 4096}}; }

Json routing_properties() {
    return {{"taskType",
             {{"type", "string"},
              {"enum",
               {"quick-chat", "reasoning", "writing", "summary", "extraction", "code-write", "code-change", "tests",
                "build-app", "review", "research", "act"}}}},
            {"mustBeLocal", {{"type", "boolean"}}},
            {"maxCostUsd", {{"type", "number"}, {"minimum", 0}}},
            {"hasCheck", {{"type", "boolean"}}}};
}

Json route_explain_tool() {
    return tool("route_explain",
                "Show who Norl would ask for this question and why, in one line, without sending it anywhere. Same "
                "choice as ask_best: this computer, a plan the user already pays for, or an API key. Nothing leaves "
                "this computer. Limit: 120 per minute.",
                {{"question", hub_question()}, {"private", private_flag()}}, {"question"}, kReadsLocal);
}

Json ask_best_tool() {
    return tool("ask_best",
                "Ask my best AI: Norl picks the one AI the user would pick for this question (this computer, a plan "
                "they pay for, or an API key), asks it, and returns the answer with a one-line why and provenance. "
                "Private questions stay on this computer unless the user taps. The first time, the user must allow "
                "this app in Norl; on needs_approval, ask them to allow it, then call again with the same arguments. "
                "Limit for cloud answers: 12 per 10 minutes, 60 per day. Answers from this computer use the local "
                "limit (30 per minute).",
                {{"question", hub_question()}, {"private", private_flag()}}, {"question"}, kReachesOut);
}

Json report_outcome_tool() {
    return tool("report_outcome",
                "Report an agent check for an answered ask_best decision issued to this client in the last hour. "
                "Counts as low-weight agent evidence. No prompt or answer is stored.",
                {{"decisionId", {{"type", "string"}, {"maxLength", 64}}},
                 {"check", {{"type", "string"}, {"enum", {"tests", "build", "play", "schema", "run", "end-state"}}}},
                 {"passed", {{"type", "boolean"}}}},
                {"decisionId", "check", "passed"}, kChangesLocal);
}

}  // namespace

ToolGates current_tool_gates() {
    return ToolGates{.ask_best = ask_best_enabled(),
                     .decision_core = decision_core_enabled(),
                     .route_ledger = route_ledger_enabled()};
}

Json base_tool_list() {
    Json none = Json::object();
    Json no_required = Json::array();
    return Json::array({
        tool("list_local_models", "List eligible installed GGUF chat models.", none, no_required, kReadsLocal),
        tool("run_local_model",
             "Offload work to a model on this computer: summaries, drafts, classification, bulk text. Free and "
             "private; the prompt stays local. The result names the model that ran. Loading changes the model shared "
             "by local agents. Limit: 30 runs per minute.",
             {{"model", local_model_choice()},
              {"model_id", local_model_choice()},
              {"prompt", prompt_text()},
              {"max_tokens", token_budget()}},
             {"prompt"}, kChangesLocal),
        tool("chat", "Ask a local model. Each call is independent; prompts and replies stay local.",
             {{"model", local_model_choice()},
              {"model_id", local_model_choice()},
              {"message", prompt_text()},
              {"prompt", prompt_text()},
              {"max_tokens", token_budget()}},
             no_required, kChangesLocal),
        tool("pull_model",
             "Download the catalog default GGUF through Norl's pinned SHA-256 path. Sends the catalog id, never "
             "prompts. Call again to check progress. No arbitrary URL or path.",
             {{"id", {{"type", "string"}, {"maxLength", 200}}}}, {"id"}, kReachesOut),
        tool("list_my_ais",
             "List the AIs the user connected in Norl that are ready now, plus the selected local model. Ids only: no "
             "keys, no account details. Nothing is sent to any AI.",
             none, no_required, kReadsLocal),
        tool("ask_my_ais",
             "Get a multi-AI answer. Norl asks the user's own connected AIs and local model the same question and "
             "returns every answer with provenance, Norl's take (They agree / They differ on) and a pick. The question "
             "leaves this computer for cloud accounts and uses the user's plans, so the user must allow it in the Norl "
             "window (once, or always for this app). On needs_approval, ask the user to allow it in Norl, then call "
             "again with the same arguments. Limit: 6 calls per 10 minutes, 40 per day.",
             {{"question",
               {{"type", "string"},
                {"maxLength", 8000},
                {"description", "The full question. Sent exactly as written, with no other context, so include what the AIs need."}}},
              {"ais",
               {{"type", "array"},
                {"items", {{"type", "string"}, {"maxLength", 200}}},
                {"minItems", 1},
                {"maxItems", 4},
                {"description", "Optional ids from list_my_ais. Default: every ready AI except the app that is asking, at most 4."}}},
              {"include_self",
               {{"type", "boolean"}, {"description", "Also ask the same AI family as the calling app. Default false."}}}},
             {"question"}, kReachesOut),
        tool("ask_compare",
             "Ask 2 to 4 named AIs from list_my_ais the same question and get the answers side by side with "
             "provenance and Norl's take (They agree / They differ on). No pick: you or the user decide. Same consent "
             "and limits as ask_my_ais.",
             {{"question",
               {{"type", "string"}, {"maxLength", 8000}, {"description", "The full question. Sent exactly as written."}}},
              {"ais",
               {{"type", "array"},
                {"items", {{"type", "string"}, {"maxLength", 200}}},
                {"minItems", 2},
                {"maxItems", 4},
                {"description", "Ids from list_my_ais."}}}},
             {"question", "ais"}, kReachesOut),
        tool("fit_check",
             "Estimate installed-model memory fit using measured RAM/chip or supplied ram_gb and chip. No network or "
             "speed claim.",
             {{"ram_gb", memory_size()}, {"ram", memory_size()}, {"chip", {{"type", "string"}, {"maxLength", 120}}}},
             no_required, kReadsLocal),
    });
}

Json list_tools(const ToolGates& gates) {
    Json tools = base_tool_list();
    if (!gates.ask_best) return tools;
    tools.push_back(route_explain_tool());
    tools.push_back(ask_best_tool());
    if (!gates.decision_core) return tools;
    const Json routing = routing_properties();
    for (Json& definition : tools) {
        const Json& name = definition["name"];
        if (name != "ask_best" && name != "route_explain") continue;
        for (const auto& [key, schema] : routing.items())
            definition["inputSchema"]["properties"][key] = schema;
    }
    if (!gates.route_ledger) return tools;
    tools.push_back(report_outcome_tool());
    return tools;
}

}  // namespace norl
