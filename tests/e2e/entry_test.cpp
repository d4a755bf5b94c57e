/*
 * Runs the built binary with various arguments and checks which mode starts. Only "mcp --stdio"
 * exactly, or "--qm-runtime" as the first argument, leave the usage path; anything else prints
 * usage on stderr and exits with 2.
 */
#include <gtest/gtest.h>

#include "child_process.h"

namespace norl {
namespace {

using testing::ChildOptions;
using testing::norl_binary;
using testing::run_to_end;

constexpr const char* kUsage = "Usage: norl mcp --stdio. First approve this client in Norl Settings, Connect an agent.\n";

// Matching is exact: no case folding, no trimming, no reordering, no extra arguments, and
// --qm-runtime counts only as the whole first argument.
TEST(Entry, ArgumentsThatMatchNoModePrintUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"mcp"},
        {"mcp", "--stdio", "extra"},
        {"--stdio", "mcp"},
        {"MCP", "--stdio"},
        {"mcp", "--STDIO"},
        {" mcp", "--stdio"},
        {"x", "--qm-runtime"},
        {"--qm-runtime=1"},
    };
    for (const auto& args : cases) {
        auto result = run_to_end(norl_binary(), ChildOptions{.args = args, .env = {}}, "");
        // Each case must exit with 2, write the usage line to stderr, and write nothing to stdout.
        EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(result.err, kUsage);
        EXPECT_EQ(result.out, "");
    }
}

TEST(Entry, McpStdioRunsTheRunner) {
    // No token: the runner's own refusal, not the usage line.
    auto result = run_to_end(norl_binary(), ChildOptions{.args = {"mcp", "--stdio"}, .env = {}}, "");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Approve this client in Norl Settings, Local server, then use its NORL_MCP_TOKEN.\n");
}

TEST(Entry, QmRuntimeFirstIgnoresFurtherArguments) {
    // Once --qm-runtime is first, the following "mcp --stdio" does not select the MCP mode.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--qm-runtime"}, {"--qm-runtime", "mcp", "--stdio"}}) {
        // The runtime child runs: with no configuration line it reports a bad one.
        auto result = run_to_end(norl_binary(), ChildOptions{.args = args, .env = {}}, "");
        // Empty stdin gives no configuration line, so the child writes a failed event as JSON on
        // stdout and exits with 2.
        EXPECT_EQ(result.out, "{\"event\":\"failed\",\"reason\":\"bad config\"}\n");
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err.find("Usage:"), std::string::npos);
    }
}

}  // namespace
}  // namespace norl
