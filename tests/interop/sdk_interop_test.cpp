/*
 * Runs a Node script that starts the norl binary on a temporary folder holding an MCP profile with
 * one client token, and checks that it exits with 0 and reports ten tools, while the fixture holds
 * the machine-wide MCP port lock.
 */
#include <gtest/gtest.h>

#include "child_process.h"
#include "port_lock.h"
#include "temp_dir.h"

namespace norl {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::norl_binary;
using testing::run_to_end;
using testing::TempDir;
using testing::write_file;

// The client starts norl itself, which takes the profile over on the MCP port.
class SdkInterop : public ::testing::Test {
protected:
    testing::McpPortLock port_lock;
    TempDir dir;
};

TEST_F(SdkInterop, TypeScriptSdkClientConnectsListsAndCallsTools) {
    const std::string token = "sdk-client-token-0123456789";
    write_file(dir / "norl-mcp.json",
               R"({"enabled":true,"clients":[{"id":"sdk","name":"SDK client","token":")" + token + R"("}]})");
    // The script gets the binary, the folder and the token as arguments, and inherits this
    // process's environment.
    ChildOptions options{.args = {NORL_SDK_CLIENT, norl_binary(), dir.path().string(), token}, .env = {}, .inherit_env = true};
    auto result = run_to_end(NORL_NODE, options, "", 120s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("interop ok: 10 tools")) << result.out;
}

}  // namespace
}  // namespace norl
