/*
 * Sets up a host-mode `norl mcp --stdio` runner for end-to-end tool tests. The constructor writes
 * the client approval file and the runtime settings into a temporary data folder. `install` writes
 * generated tiny models and their checked-download rows to the library, and the tests here call it
 * before `start`. `start` launches the runner with the client token and data folder in its
 * environment and waits for the answer to one ping. Each tool call is then one JSON-RPC line
 * written and one line read, and its id must match.
 */
#pragma once
// A host-mode `norl mcp --stdio` runner with one approved client, a data
// directory and generated tiny models, and the tool calls an agent makes
// through it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/json.h"
#include "library_rows.h"
#include "port_lock.h"
#include "store/library.h"
#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same token sits in the approval file and in NORL_MCP_TOKEN, so the runner speaks as client
// c1, "Agent", the name tests expect in provenance.asked_by.
inline constexpr const char* kToken = "agent-token-0123456789";
// The ping takes id 1, and id_ starts at 1 and is incremented before each call, so tool calls use
// ids from 2 and never repeat it.
inline constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class McpToolSession : public ::testing::Test {
protected:
    McpToolSession() {
        write_file(dir_ / "norl-mcp.json",
                   std::string(R"({"enabled":true,"clients":[{"id":"c1","name":"Agent","token":")") + kToken + R"("}]})");
        // The child takes a free port and reports it.
        write_file(dir_ / "runtime-server.json", R"({"port":0,"maxConcurrent":2})");
    }
    // Closing standard input lets the runner end on end of input; the wait of up to 20 s keeps it
    // from outliving the test.
    ~McpToolSession() override {
        if (runner_) {
            runner_->close_stdin();
            runner_->wait(20s);
        }
    }

    void install(const std::vector<std::string>& ids) {
        Library library;
        for (const std::string& id : ids) {
            fs::path file = dir_ / (id + ".gguf");
            ASSERT_TRUE(fixtures::write_tiny_llama(file).has_value());
            library.models.push_back(fixtures::checked_download_row(id, file));
        }
        ASSERT_TRUE(write_library(dir_.path(), library).has_value());
    }

    static Command runner_command() { return {norl_binary(), {"mcp", "--stdio"}}; }

    void start(std::map<std::string, std::string> extra = {}) { start_command(runner_command(), std::move(extra)); }

    // The runner started through `command`, which ends by running runner_command().
    void start_command(const Command& command, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {{"NORL_MCP_TOKEN", kToken},
                                                  {"NORL_MCP_DATA_DIR", dir_.path().string()}};
        // std::map::merge keeps keys already present, so `extra` can add variables but cannot
        // replace the token or the data folder.
        env.merge(extra);
        runner_ = std::make_unique<ChildProcess>(command.program, ChildOptions{.args = command.args, .env = env});
        runner_->write_stdin(std::string(kPing) + "\n");
        // Standard error is read only when the runner did not answer: it
        // stays for the test to read.
        auto pong = runner_->read_line(30s);
        // With no reply line, the runner's standard error becomes the compared value, so a failed
        // start shows why in the assertion message.
        ASSERT_EQ(pong ? *pong : runner_->read_stderr(1s), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    }

    // The tool's result object.
    Json call(const std::string& tool, const Json& arguments) {
        Json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}};
        runner_->write_stdin(dump_compact(message) + "\n");
        // The long wait leaves room for calls that start a runtime child and generate tokens.
        auto line = runner_->read_line(150s);
        EXPECT_TRUE(line.has_value()) << tool;
        // A missing line is parsed as "null" instead of reading an empty optional, so the id check
        // below fails rather than the test crashing.
        auto reply = parse_json(line.value_or("null"));
        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)["id"], id_);
        return (*reply)["result"];
    }
    std::string refusal(const std::string& tool, const Json& arguments) {
        Json result = call(tool, arguments);
        EXPECT_EQ(result["isError"], true) << tool << " " << dump_compact(arguments) << " " << dump_compact(result);
        return result["content"][0]["text"].get<std::string>();
    }
    Json answer(const std::string& tool, const Json& arguments) {
        Json result = call(tool, arguments);
        EXPECT_EQ(result["isError"], false) << dump_compact(result);
        // The text content must parse to exactly the structured content.
        EXPECT_EQ(parse_json(result["content"][0]["text"].get<std::string>()).value_or(nullptr),
                  result["structuredContent"]);
        return result["structuredContent"];
    }
    McpPortLock port_lock_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> runner_;
    int id_ = 1;
};

}  // namespace norl::testing
