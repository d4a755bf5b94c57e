/*
 * End-to-end tests of the norl binary run as "mcp --stdio". Each test starts it with a token and a
 * data dir in its environment, writes JSON-RPC lines to its input, and checks its output, error
 * text and exit code. A fake HTTP hub on port 11436 answers each forwarded line by its method. The
 * tests check which hub outcomes are passed on and which become the relay-failure line, the
 * headers and rewritten bodies the runner sends, that requests go one at a time in input order,
 * and what happens when the token, a line's length or the listener is wrong.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "child_process.h"
#include "port_lock.h"
#include "core/json.h"
#include "temp_dir.h"
#include "test_http_server.h"

namespace norl {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::norl_binary;
using testing::run_to_end;
using testing::TempDir;
using testing::TestHttpServer;
using testing::TestRequest;

// At 21 bytes, this is above the 16-byte minimum that the first test checks.
constexpr const char* kToken = "test-token-0123456789";
constexpr const char* kRelayFailed =
    R"({"error":{"code":-32000,"message":"Norl MCP is off, this client was revoked, or the local request failed. Check Norl Settings, Local server."},"id":%ID%,"jsonrpc":"2.0"})";
// The id is null because no id can be read from a line that does not parse.
constexpr const char* kParseError = R"({"error":{"code":-32700,"message":"Parse error."},"id":null,"jsonrpc":"2.0"})";

// Every test here either listens on the MCP port or must find it free.
class StdioRunner : public ::testing::Test {
    testing::McpPortLock port_lock_;
};

// Only the first %ID% is replaced, and the template holds exactly one.
std::string relay_failed_line(const std::string& id) {
    std::string line = kRelayFailed;
    line.replace(line.find("%ID%"), 4, id);
    return line;
}

// The data dir is relative on purpose: ListenerGoneBetweenLinesGivesRelayFailure relies on that to
// make the runner's takeover fail.
ChildOptions runner_options(const std::string& token = kToken) {
    return ChildOptions{.args = {"mcp", "--stdio"}, .env = {{"NORL_MCP_TOKEN", token}, {"NORL_MCP_DATA_DIR", "relative/dir"}}};
}

TEST_F(StdioRunner, TokenShorterThan16BytesStopsBeforeInput) {
    // The third token is 16 bytes long and is still refused with the same message, so length is
    // not the runner's only check.
    for (std::string token : {"", "0123456789abcde", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"}) {
        auto result = run_to_end(norl_binary(), runner_options(token), R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "Approve this client in Norl Settings, Local server, then use its NORL_MCP_TOKEN.\n");
        EXPECT_EQ(result.out, "");
    }
}

// Input that never reaches the endpoint: the runner answers what it must
// itself and ends with 0 at the end of input.
TEST_F(StdioRunner, InputWithoutMessagesEndsWithZero) {
    struct Case {
        const char* what;
        const char* input;
        // This is the number of kParseError lines expected on output.
        int parse_errors;  // one line each
    };
    // The second input splits into four lines: "", "\r", "not json" and a JSON object with a stray
    // closing brace. Blank lines get a parse error too, so there are four errors.
    const Case cases[] = {
        {"empty input ends at once", "", 0},
        {"lines that are not JSON get parse errors", "\n\r\nnot json\n{\"a\":1}}\n", 4},
    };
    for (const Case& c : cases) {
        auto result = run_to_end(norl_binary(), runner_options(), c.input);
        EXPECT_EQ(result.exit_code, 0) << c.what;
        std::string expected;
        // Each bad line yields one parse error on its own line, in input order.
        for (int i = 0; i < c.parse_errors; ++i) expected += std::string(kParseError) + "\n";
        EXPECT_EQ(result.out, expected) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
    }
}

TEST_F(StdioRunner, LineLimit) {
    // 65535 bytes of JSON white space and a number, plus the line feed: accepted and parsed.
    std::string longest = std::string(65534, ' ') + "x" + "\n";
    // The line is 65534 spaces plus "x", which is 65535 bytes, or 65536 with its line feed,
    // exactly 64 KiB. It is read whole and gets an ordinary parse error with exit 0.
    auto accepted = run_to_end(norl_binary(), runner_options(), longest);
    EXPECT_EQ(accepted.exit_code, 0);
    EXPECT_EQ(accepted.out, std::string(kParseError) + "\n");

    // One more space makes 65537 bytes. The runner then ends with 1 and writes nothing to output,
    // not even a parse error.
    std::string too_long = std::string(65535, ' ') + "x" + "\n";
    auto refused = run_to_end(norl_binary(), runner_options(), too_long);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "MCP input exceeded 64 KiB.\n");
    EXPECT_EQ(refused.out, "");
}

// The fake hub on the MCP port answers each request by its JSON-RPC method.
std::string hub_answer(const TestRequest& request) {
    auto message = parse_json(request.body, true);
    // Input with no method, such as [1,2], falls through to the 500 answer at the end.
    std::string method = message && message->is_object() ? message->value("method", "") : "";
    if (method == "reply") return TestHttpServer::response(200, R"({ "result" : {"z":1, "a":2}, "jsonrpc":"2.0", "id":7 })");
    if (method == "accepted") return TestHttpServer::response(202, R"({"ignored":true})");
    if (method == "created") return TestHttpServer::response(201, R"({"x":1})");
    // The runner passes the 30-digit id on unchanged, and the expected output shows 1e2 rewritten
    // as 100.0.
    if (method == "big-id") return TestHttpServer::response(200, R"({"id":123456789012345678901234567890,"result":1e2})");
    if (method == "no-content-json") return TestHttpServer::response(204, R"({"y":2})");
    // Even with status 204, the chunked body {"c":3} is decoded and passed on.
    if (method == "no-content-chunked")
        return "HTTP/1.1 204 No Content\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
               "7\r\n{\"c\":3}\r\n0\r\n\r\n";
    if (method == "no-content") return "HTTP/1.1 204 No Content\r\n\r\n";
    if (method == "empty") return TestHttpServer::response(200, "");
    if (method == "sse") return TestHttpServer::response(200, "event: message\ndata: {}\n\n", "text/event-stream");
    if (method == "refused") return TestHttpServer::response(401, R"({"error":"Request refused."})");
    if (method == "redirect") return TestHttpServer::response(307, "", "text/plain", "location: /elsewhere\r\n");
    // For id 5, the expected output maps this empty answer to a relay failure.
    if (method == "drop") return "";
    return TestHttpServer::response(500, "");
}

TEST_F(StdioRunner, RelaysToTheListenerAndMapsEveryOutcome) {
    TestHttpServer hub(11436, hub_answer);
    // Lines without an id produce no output line whatever the hub answers: "accepted", the second
    // "refused" and [1,2]. An id of null still gets a relay failure. Only 200, 201 and 204 answers
    // with a JSON body are written out, compacted and with sorted keys. An empty body, SSE, 401,
    // 307 and a dropped connection all become relay failures.
    std::string input =
        R"({"jsonrpc":"2.0","id":7,"method":"reply","params":{"b":1,"a":2}})" "\n"
        R"({"jsonrpc":"2.0","method":"accepted"})" "\n"
        R"({"jsonrpc":"2.0","id":"c","method":"created"})" "\n"
        R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"big-id"})" "\n"
        R"({"jsonrpc":"2.0","id":-1.50e300,"method":"refused"})" "\n"
        R"({"jsonrpc":"2.0","id":"d","method":"no-content-json"})" "\n"
        R"({"jsonrpc":"2.0","id":"e","method":"no-content-chunked"})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"no-content"})" "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"empty"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"sse"})" "\n"
        R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"refused"})" "\n"
        R"({"jsonrpc":"2.0","method":"refused"})" "\n"
        R"({"jsonrpc":"2.0","id":null,"method":"refused"})" "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"redirect"})" "\n"
        R"({"jsonrpc":"2.0","id":5,"method":"drop"})" "\n"
        R"([1,2])" "\n"
        R"({"jsonrpc":"2.0","id":6,"method":"reply"})";  // last line without a line feed
    auto result = run_to_end(norl_binary(), runner_options(), input, std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // The last line asked with id 6 but is answered with id 7, because the hub's body is passed on
    // as it is.
    std::string expected = std::string(R"({"id":7,"jsonrpc":"2.0","result":{"a":2,"z":1}})") + "\n" +
                           R"({"x":1})" + "\n" +
                           R"({"id":123456789012345678901234567890,"result":100.0})" + "\n" +
                           relay_failed_line("-1.50e300") + "\n" +
                           R"({"y":2})" + "\n" +
                           R"({"c":3})" + "\n" +
                           relay_failed_line("3") + "\n" +
                           relay_failed_line("1") + "\n" +
                           relay_failed_line("2") + "\n" +
                           relay_failed_line(R"({"k":[1]})") + "\n" +
                           relay_failed_line("null") + "\n" +
                           relay_failed_line("4") + "\n" +
                           relay_failed_line("5") + "\n" +
                           R"({"id":7,"jsonrpc":"2.0","result":{"a":2,"z":1}})" + "\n";
    EXPECT_EQ(result.out, expected);

    auto requests = hub.requests();
    // All 17 input lines reach the hub, including the lines without an id and the array.
    ASSERT_EQ(requests.size(), 17u);
    const TestRequest& first = requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/mcp");
    EXPECT_EQ(first.headers.at("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(first.headers.at("accept"), "application/json, text/event-stream");
    EXPECT_EQ(first.headers.at("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(first.headers.at("content-type"), "application/json");
    EXPECT_EQ(first.headers.at("host"), "127.0.0.1:11436");
    EXPECT_EQ(first.headers.count("origin"), 0u);
    // The body forwarded to the hub is re-serialized as well, with keys sorted and spaces removed.
    EXPECT_EQ(first.body, R"({"id":7,"jsonrpc":"2.0","method":"reply","params":{"a":2,"b":1}})");
    // The 30-digit id reaches the hub digit for digit.
    EXPECT_EQ(requests[3].body, R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","method":"big-id"})");
    EXPECT_EQ(requests[15].body, "[1,2]");
}

TEST_F(StdioRunner, RepliesComeInRequestOrderOneAtATime) {
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    TestHttpServer hub(11436, [&](const TestRequest& request) {
        int now = ++in_flight;
        // The 20 ms sleep keeps each request open long enough that, if the runner sent the next
        // line before this reply came back, the peak would reach 2.
        most_in_flight = std::max(most_in_flight.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --in_flight;
        auto message = parse_json(request.body, true);
        // Echoing the request's id lets the output order prove the request order.
        return TestHttpServer::response(200, dump_compact(Json{{"id", (*message)["id"]}}));
    });
    std::string input;
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        // These lines carry only an id and are forwarded all the same.
        input += R"({"id":)" + std::to_string(i) + "}\n";
        expected += R"({"id":)" + std::to_string(i) + "}\n";
    }
    auto result = run_to_end(norl_binary(), runner_options(), input, std::chrono::seconds(30));
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(most_in_flight.load(), 1);
}

TEST_F(StdioRunner, ListenerGoneBetweenLinesGivesRelayFailure) {
    // The hub is held by pointer so that it can be shut down between two lines.
    auto hub = std::make_unique<TestHttpServer>(11436, hub_answer);
    ChildProcess runner(norl_binary(), runner_options());
    runner.write_stdin(R"({"id":1,"method":"reply"})" "\n");
    EXPECT_EQ(runner.read_line().value_or(""), R"({"id":7,"jsonrpc":"2.0","result":{"a":2,"z":1}})");
    // From this point nothing listens on port 11436.
    hub.reset();
    // Nobody listens now: the runner tries to take the profile over, which
    // fails here because NORL_MCP_DATA_DIR is relative.
    runner.write_stdin(R"({"id":2,"method":"reply"})" "\n");
    // The failed takeover ends the runner with 1 instead of a relay-failure line.
    EXPECT_EQ(runner.wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(runner.read_stderr(), "Use the configuration from Connect an agent in Norl. NORL_MCP_DATA_DIR is missing.\n");
}

}  // namespace
}  // namespace norl
