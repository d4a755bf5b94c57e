/*
 * Bridges standard input and output to the loopback MCP endpoint. Each newline-delimited JSON-RPC
 * message is parsed and relayed to kMcpPort, and any reply is written back as one line. A message
 * that finds no listener while this process hosts nothing starts host setup. If setup reports
 * hosting, the host is kept and then stopped when the loop ends. The token is checked before any
 * input is read, and the loop ends on end of input, on an input failure or on a failed write.
 */
#include "norl_mcp/stdio_runner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/utf8.h"
#include "norl_mcp/host_setup.h"
#include "norl_mcp/jsonrpc_message.h"
#include "norl_mcp/jsonrpc_reply.h"
#include "norl_mcp/mcp_constants.h"
#include "norl_mcp/relay.h"
#include "platform/line_reader.h"
#include "platform/loopback.h"

namespace norl {
namespace {

// A longer line is not skipped: it ends the runner with exit code 1.
constexpr std::size_t kMaxLineBytes = 65536;
// A shorter token is refused before any Runner is built.
constexpr std::size_t kMinTokenBytes = 16;
constexpr const char* kTokenSentence = "Approve this client in Norl Settings, Local server, then use its NORL_MCP_TOKEN.";
// Derived from kMaxLineBytes: 65536 / 1024 gives "MCP input exceeded 64 KiB."
const std::string kInputTooLongSentence = "MCP input exceeded " + std::to_string(kMaxLineBytes / 1024) + " KiB.";
constexpr const char* kRelayFailedSentence =
    "Norl MCP is off, this client was revoked, or the local request failed. Check Norl Settings, Local server.";

void say(const char* sentence) { std::fprintf(stderr, "%s\n", sentence); }

std::string runner_token() {
    const char* value = std::getenv("NORL_MCP_TOKEN");
    // An unset variable, or one that is not valid UTF-8, gives an empty token, which then fails
    // the minimum-length check.
    if (value == nullptr || !is_valid_utf8(value)) return {};
    return value;
}

bool write_line(const Json& value, std::string_view id_text = {}) {
    return write_stdout(dump_jsonrpc_message(value, id_text) + "\n");
}

std::optional<Json> request_id(const Json& message) {
    // Only an object with an "id" member yields an id; arrays and messages without one yield none.
    if (message.is_object() && message.contains("id")) return message["id"];
    return std::nullopt;
}

class Runner {
public:
    // A copy, not a move: GCC 12 at -O3 reads the moved string inside the
    // optional's emplace as out of bounds (-Warray-bounds).
    explicit Runner(std::string_view token) : token_(token) {}

    int run() {
        LineReader input(STDIN_FILENO, 8192);
        std::string line;
        while (true) {
            switch (input.read_line(kMaxLineBytes, line)) {
                case LineReader::Status::end_of_input:
                    return finish(0);
                case LineReader::Status::too_long:
                case LineReader::Status::read_error:
                    say(kInputTooLongSentence.c_str());
                    return finish(1);
                case LineReader::Status::line:
                    break;
            }
            // An empty result keeps reading. A value leaves through finish, so a hosted endpoint
            // is stopped on that path too.
            std::optional<int> exit_code = handle_line(line);
            if (exit_code) return finish(*exit_code);
        }
    }

private:
    // Returns an exit code when the runner must stop.
    std::optional<int> handle_line(const std::string& line) {
        auto message = parse_jsonrpc_message(line);
        if (!message) {
            if (!write_line(parse_error_reply())) return 1;
            return std::nullopt;
        }
        // Host setup is tried only while this process hosts nothing and no one answers on
        // kMcpPort, so later lines skip the probe once hosting.
        if (!host_ && !probe_loopback_port(kMcpPort, kMcpProbeLimit)) {
            HostSetupOutcome outcome = set_up_host(token_);
            if (outcome.kind == HostSetupOutcome::Kind::failed) {
                say(outcome.failure.c_str());
                return 1;
            }
            // An outcome that is neither failed nor hosting leaves host_ empty, so the next line
            // probes the port again.
            if (outcome.kind == HostSetupOutcome::Kind::hosting) host_ = std::move(outcome.host);
        }
        auto reply = relay_mcp_request(client_, kMcpPort, token_, *message);
        bool written = true;
        // The reply is an optional inside an optional. An empty outer value means the relay
        // failed. An empty inner value means it succeeded with nothing to write, and then nothing
        // is written.
        if (reply && *reply) {
            written = write_line((*reply)->value, (*reply)->id_text);
        } else if (!reply) {
            // A failed relay writes the -32000 error only when the message carries an id.
            if (auto id = request_id(message->value))
                written = write_line(error_reply(-32000, kRelayFailedSentence, *id), message->id_text);
        }
        // A failed write to standard output ends the runner with exit code 1.
        if (!written) return 1;
        return std::nullopt;
    }

    int finish(int exit_code) {
        // Stops a host this process started before the exit code is returned, whichever way run
        // ended.
        if (host_) stop_host(*host_);
        host_.reset();
        return exit_code;
    }

    std::string token_;
    LoopbackClient client_;
    std::shared_ptr<McpHost> host_;
};

}  // namespace

int run_mcp_stdio() {
    std::string token = runner_token();
    // The approval sentence goes to standard error and the exit code is 1.
    if (token.size() < kMinTokenBytes) {
        say(kTokenSentence);
        return 1;
    }
    std::optional<Runner> runner;
    try {
        // A std::exception thrown while the members are built ends the command with 1 instead of
        // escaping.
        runner.emplace(token);
    } catch (const std::exception&) {
        return 1;  // the event loop could not be built
    }
    return runner->run();
}

}  // namespace norl
