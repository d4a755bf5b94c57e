#include <gtest/gtest.h>

#include "norl_mcp/tool_dispatch.h"

namespace norl {
namespace {

constexpr const char* kNotObject = "Tool arguments must be an object.";
constexpr const char* kUnknownTool = "Unknown tool.";
constexpr const char* kUnknownArgument = "Unknown tool argument.";

std::string refusal(const char* name, const char* arguments, ToolGates gates) {
    auto result = check_tool_call(name, parse_json(arguments).value(), gates);
    return result ? result->text : "";
}

TEST(ToolDispatch, SharedChecksInTheirOrder) {
    const ToolGates none{};
    const ToolGates ask_best{.ask_best = true};
    const ToolGates core{.ask_best = true, .decision_core = true};
    const ToolGates all{true, true, true};
    struct Case {
        const char* name;
        const char* arguments;
        ToolGates gates;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"nope", "[]", all, kNotObject},
        {"chat", "null", all, kNotObject},
        {"chat", "\"x\"", all, kNotObject},
        {"Chat", "{}", all, kUnknownTool},
        {"chat ", "{}", all, kUnknownTool},
        {"", "{}", all, kUnknownTool},
        {"ask_best", R"({"question":"q"})", none, kUnknownTool},
        {"route_explain", "{}", none, kUnknownTool},
        {"report_outcome", "{}", core, kUnknownTool},
        {"report_outcome", "{}", {.ask_best = false, .decision_core = true, .route_ledger = true}, kUnknownTool},
        {"report_outcome", R"({"decisionId":"d","check":"run","passed":true})", all, ""},
        {"list_my_ais", R"({"x":1})", all, kUnknownArgument},
        {"list_my_ais", "{}", none, ""},
        {"list_local_models", R"({"model":"m"})", all, kUnknownArgument},
        {"route_explain", R"({"question":"q","taskType":"tests"})", ask_best, kUnknownArgument},
        {"route_explain", R"({"question":"q","taskType":"tests","hasCheck":true})", core, ""},
        {"ask_best", R"({"mustBeLocal":true,"maxCostUsd":1,"private":false})", core, ""},
        {"ask_best", R"({"question":"q","Question":"q"})", all, kUnknownArgument},
        {"run_local_model", R"({"prompt":"p","model":"m","model_id":"i","max_tokens":5})", none, ""},
        {"run_local_model", R"({"message":"p"})", none, kUnknownArgument},
        {"chat", R"({"message":"m","prompt":"p","model":"m","model_id":"i","max_tokens":1})", none, ""},
        {"pull_model", R"({"id":"x","url":"y"})", none, kUnknownArgument},
        {"ask_my_ais", R"({"question":"q","ais":[],"include_self":true})", none, ""},
        {"ask_compare", R"({"question":"q","include_self":true})", none, kUnknownArgument},
        {"fit_check", R"({"ram":1,"ram_gb":2,"chip":"c"})", none, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.name, c.arguments, c.gates), c.refusal) << c.name << " " << c.arguments;
}

}  // namespace
}  // namespace norl
