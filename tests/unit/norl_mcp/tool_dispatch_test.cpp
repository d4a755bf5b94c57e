/*
 * Tests tool calls in three parts: the table-driven checks in check_tool_call, the completeness of
 * tool_table, and the end-to-end order inside call_tool. The refusal cases show the order of the
 * shared checks. Arguments must be a JSON object first, then the name must match a tool that the
 * ToolGates expose, then every argument key must belong to that tool. With a real host, those
 * shared checks still win over a client the host does not approve. An approved client gets past
 * them and reaches the tool's own refusals.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "norl_mcp/tool_dispatch.h"
#include "norl_mcp/tool_table.h"
#include "test_host.h"

namespace norl {
namespace {

constexpr const char* kNotObject = "Tool arguments must be an object.";
constexpr const char* kUnknownTool = "Unknown tool.";
constexpr const char* kUnknownArgument = "Unknown tool argument.";

// An empty string means the call was accepted; otherwise it is the error message. The arguments
// text must be valid JSON, or value() fails.
std::string refusal(const char* name, const char* arguments, ToolGates gates) {
    auto result = check_tool_call(name, parse_json(arguments).value(), gates);
    return result ? "" : result.error().message;
}

TEST(ToolDispatch, SharedChecksInTheirOrder) {
    const ToolGates none{};
    const ToolGates ask_best{.ask_best = true};
    const ToolGates core{.ask_best = true, .decision_core = true};
    // The positional order is ask_best, decision_core, route_ledger, matching the designated forms
    // above.
    const ToolGates all{true, true, true};
    struct Case {
        const char* name;
        const char* arguments;
        ToolGates gates;
        const char* refusal;
    };
    // The "nope" row shows that a non-object is refused before the name is looked up. Names match
    // exactly, so case and a trailing space matter. report_outcome needs all three gates. The
    // routing options such as taskType are accepted only when decision_core is set. Missing
    // required keys are not refused here: ask_best passes without a question.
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
    // The name and arguments are streamed so a failing row can be told apart from the others.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.name, c.arguments, c.gates), c.refusal) << c.name << " " << c.arguments;
}

// Every row must be callable and describable: a handler, and required keys
// that its schema accepts.
TEST(ToolTable, RowsAreComplete) {
    std::set<std::string_view> names;
    for (const ToolRow& row : tool_table()) {
        SCOPED_TRACE(row.name);
        // insert reports false for a name it already holds, so every name in the table must be
        // unique.
        EXPECT_TRUE(names.insert(row.name).second);
        EXPECT_NE(row.handler, nullptr);
        // Every required key must also appear among the row's schema properties.
        for (std::string_view key : row.required) EXPECT_TRUE(row.properties.contains(key)) << key;
    }
}

// Runs call_tool to completion on a private io_context with a one-thread pool as the blocking
// executor. get() rethrows anything the coroutine threw.
ToolOutcome call(const McpState& state, const char* name, const char* arguments, const char* token) {
    boost::asio::io_context io;
    boost::asio::thread_pool blocking(1);
    auto outcome = boost::asio::co_spawn(
        io, call_tool(state, name, parse_json(arguments).value(), token, blocking.get_executor()),
        boost::asio::use_future);
    io.run();
    return outcome.get();
}

// "someone-else-0123456789" is not in the clients file, so it gets not_approved. It still gets
// kUnknownArgument or kUnknownTool first, because the shared checks run before approval. The
// approved token gets as far as pull_model's id check and the no_app answer.
TEST(ToolDispatch, ApprovalComesAfterTheSharedChecksAndBeforeTheTool) {
    testing::TempDir dir;
    McpHost host = testing::make_test_host(dir);
    const char* not_catalog_id = "Use a Quillmere catalog artifact id, not a URL, repo path or file path.";
    const char* no_app =
        "Open the Norl app, then try again. Your connected AIs answer only while Norl is open, so you can see and "
        "allow each request.";
    const char* not_approved = "This client is no longer approved. Check Connect an agent in Norl.";
    struct Case {
        const char* name;
        const char* arguments;
        const char* token;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"pull_model", R"({"id":"a/b"})", testing::kClientToken, not_catalog_id},
        {"ask_my_ais", R"({"question":"q"})", testing::kClientToken, no_app},
        {"ask_compare", R"({"question":"q","ais":["a","b"]})", testing::kClientToken, no_app},
        {"list_my_ais", "{}", "someone-else-0123456789", not_approved},
        {"list_my_ais", R"({"x":1})", "someone-else-0123456789", kUnknownArgument},
        {"Chat", "{}", "someone-else-0123456789", kUnknownTool},
    };
    for (const Case& c : cases) {
        ToolOutcome outcome = call(host.state, c.name, c.arguments, c.token);
        // Stop at the first accepted call, since error() has no value on success.
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().message, c.refusal) << c.name << " " << c.token;
    }
}

}  // namespace
}  // namespace norl
