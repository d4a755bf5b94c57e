/*
 * End-to-end tests of the binary run as a stdio MCP runner. A runner that takes the profile also
 * serves HTTP on loopback port 11436, and a runner started while another owns the profile relays
 * its standard input to that host. HostMode writes an approved-clients file with one token before
 * each test and holds a port lock for the test's lifetime; start_host waits for the answer to one
 * ping before the test goes on. Tests speak raw HTTP to the port or JSON-RPC lines on standard
 * input and compare exact bytes, or run a runner to its end and check its exit code and standard
 * error. Some tests squeeze the host's descriptor limit with prlimit or make opens of one named
 * file fail, to reach shortage paths.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "core/json.h"
#include "port_lock.h"
#include "mcp_request.h"
#include "platform/loopback.h"
#include "platform/private_files.h"
#include "raw_http_client.h"
#include "temp_dir.h"

namespace norl {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::raw_exchange;
using testing::mcp_post;
using testing::norl_binary;
using testing::RawHttpConnection;
using testing::read_file;
using testing::run_to_end;
using testing::TempDir;
using testing::write_file;

// The one approved token in clients(). The runner gets it through NORL_MCP_TOKEN, and HTTP
// requests send it as a bearer token.
constexpr const char* kToken = "host-token-0123456789";
// The single body every refused HTTP request gets, whatever its status.
constexpr const char* kRefusal = R"({"error":"Request refused. Check the approved client in Norl Settings, Local server."})";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Reply keys come out in sorted order (id, jsonrpc, result), which is what lets replies be
// compared byte for byte.
constexpr const char* kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// What a relaying runner writes on standard output when its relayed request fails.
constexpr const char* kRelayFailed =
    R"({"error":{"code":-32000,"message":"Norl MCP is off, this client was revoked, or the local request failed. Check Norl Settings, Local server."},"id":2,"jsonrpc":"2.0"})";
// The standard error sentence when the profile cannot be taken.
constexpr const char* kProfileOwned = "Norl is starting or another process owns this profile. Reconnect after it is ready.\n";

// Builds the approved-clients file with a switch and one client. Passing a token other than kToken
// leaves the runner's own token unapproved.
std::string clients(bool enabled, const std::string& id = "c1", const std::string& token = kToken) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"clients":[{"id":")" + id +
           R"(","name":"Agent","token":")" + token + R"("}]})";
}

// Every test here listens on the MCP port or needs it free.
class HostMode : public ::testing::Test {
protected:
    // Each test starts with MCP enabled and kToken approved.
    HostMode() { write_file(dir / "norl-mcp.json", clients(true)); }

    // std::map::merge keeps keys already present, so extra can add variables but cannot override
    // the token or the data directory.
    ChildOptions options(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> env = {{"NORL_MCP_TOKEN", kToken}, {"NORL_MCP_DATA_DIR", dir.path().string()}};
        env.merge(extra);
        return ChildOptions{.args = {"mcp", "--stdio"}, .env = env};
    }

    // A runner that has taken the profile over and answered one ping.
    std::unique_ptr<ChildProcess> start_host(std::map<std::string, std::string> extra = {}) {
        // A fresh runner with the test's environment; it is stopped when the returned pointer is
        // destroyed.
        auto runner = std::make_unique<ChildProcess>(norl_binary(), options(std::move(extra)));
        // The ping is answered only once the runner is up, so the reply below also waits out
        // start-up.
        runner->write_stdin(std::string(kPing) + "\n");
        // Standard error is read only to show why the ping went unanswered:
        // a test may want it whole.
        EXPECT_EQ(runner->read_line(30s), kPong) << runner->read_stderr(1s);
        return runner;
    }

    // Held for the fixture's lifetime so no other test uses port 11436 meanwhile.
    testing::McpPortLock port_lock;
    TempDir dir;
};

// Builds a raw HTTP/1.1 request. Each header the caller passes must end in \r\n, and
// content-length is always added from the body's size.
std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\n" + headers + "content-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The host header the checks accept. The cases below show localhost with the port also passes,
// while missing ports, upper case and IPv6 forms are refused.
const std::string kHost = "host: 127.0.0.1:11436\r\n";
const std::string kAuth = std::string("authorization: Bearer ") + kToken + "\r\n";
const std::string kJson = "content-type: application/json\r\n";

TEST_F(HostMode, HeaderChecksInTheirOrderWithTheOneRefusalBody) {
    auto host = start_host();
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    // Host, bearer token and JSON content type: the least a request needs to be served.
    const std::string good = kHost + kAuth + kJson;
    // The cases also fix the order of checks. A bad host is refused with 403 before a bad path
    // gets 404, and a bad path before a missing token gets 401. A GET with a valid token gets 405.
    // The protocol header, content type and body size are checked after that.
    const std::vector<Case> cases = {
        {"valid", request("POST", "/mcp", good, kPing), 200},
        {"no host", request("POST", "/mcp", kAuth + kJson, kPing), 403},
        {"two hosts", request("POST", "/mcp", kHost + kHost + kAuth + kJson, kPing), 403},
        {"upper-case host", request("POST", "/mcp", "host: LOCALHOST:11436\r\n" + kAuth + kJson, kPing), 403},
        {"host without port", request("POST", "/mcp", "host: 127.0.0.1\r\n" + kAuth + kJson, kPing), 403},
        {"ipv6 host", request("POST", "/mcp", "host: [::1]:11436\r\n" + kAuth + kJson, kPing), 403},
        {"localhost", request("POST", "/mcp", "host: localhost:11436\r\n" + kAuth + kJson, kPing), 200},
        {"same origin", request("POST", "/mcp", "host: localhost:11436\r\norigin: http://localhost:11436\r\n" + kAuth + kJson, kPing), 200},
        {"other origin", request("POST", "/mcp", kHost + "origin: http://localhost:11436\r\n" + kAuth + kJson, kPing), 403},
        {"null origin", request("POST", "/mcp", kHost + "origin: null\r\n" + kAuth + kJson, kPing), 403},
        {"two origins", request("POST", "/mcp", kHost + "origin: http://127.0.0.1:11436\r\norigin: http://127.0.0.1:11436\r\n" + kAuth + kJson, kPing), 403},
        {"fetch none", request("POST", "/mcp", good + "sec-fetch-site: none\r\n", kPing), 200},
        {"fetch same-origin", request("POST", "/mcp", good + "sec-fetch-site: same-origin\r\n", kPing), 200},
        {"fetch same-site", request("POST", "/mcp", good + "sec-fetch-site: same-site\r\n", kPing), 403},
        {"fetch cross-site", request("POST", "/mcp", good + "sec-fetch-site: cross-site\r\n", kPing), 403},
        {"fetch empty", request("POST", "/mcp", good + "sec-fetch-site:\r\n", kPing), 403},
        {"query", request("POST", "/mcp?session=1", good, kPing), 200},
        {"trailing slash", request("POST", "/mcp/", good, kPing), 404},
        {"upper-case path", request("POST", "/MCP", good, kPing), 404},
        {"empty query", request("POST", "/mcp?", good, kPing), 200},
        {"authority in the path", request("POST", "//evil/mcp", good, kPing), 404},
        {"fragment", request("POST", "/mcp#frag", good, kPing), 404},
        {"absolute form", request("POST", "http://127.0.0.1:11436/mcp", good, kPing), 404},
        {"encoded path", request("POST", "/%6Dcp", good, kPing), 404},
        {"bad host before bad path", request("POST", "/x", "host: x\r\n", kPing), 403},
        {"bad path before token", request("POST", "/x", kHost, kPing), 404},
        {"no authorization", request("POST", "/mcp", kHost + kJson, kPing), 401},
        {"two authorizations", request("POST", "/mcp", kHost + kAuth + kAuth + kJson, kPing), 401},
        {"lower-case scheme", request("POST", "/mcp", kHost + "authorization: bearer " + kToken + "\r\n" + kJson, kPing), 401},
        {"unknown token", request("POST", "/mcp", kHost + "authorization: Bearer other-token-0123456\r\n" + kJson, kPing), 401},
        {"get without token", request("GET", "/mcp", kHost, ""), 401},
        {"get with token", request("GET", "/mcp", kHost + kAuth, ""), 405},
        {"old protocol", request("POST", "/mcp", good + "mcp-protocol-version: 2024-11-05\r\n", kPing), 400},
        {"empty protocol", request("POST", "/mcp", good + "mcp-protocol-version:\r\n", kPing), 400},
        {"known protocol", request("POST", "/mcp", good + "mcp-protocol-version: 2025-03-26\r\n", kPing), 200},
        {"text/json", request("POST", "/mcp", kHost + kAuth + "content-type: text/json\r\n", kPing), 415},
        {"no content type", request("POST", "/mcp", kHost + kAuth, kPing), 415},
        {"json with charset", request("POST", "/mcp", kHost + kAuth + "content-type: Application/JSON ; charset=utf-8\r\n", kPing), 200},
        {"body over the limit", request("POST", "/mcp", good, std::string(65537, ' ')), 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case goes on its own connection, so one refusal cannot affect the next case.
        auto reply = raw_exchange(11436, c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // Every refusal, of any status, carries the same body; only a 200 carries the pong.
        EXPECT_EQ(reply->body, c.status == 200 ? kPong : kRefusal);
        EXPECT_EQ(reply->header("content-type"), "application/json");
        EXPECT_EQ(reply->header("cache-control"), "no-store");
    }
}

// Requests whose head cannot be read or whose body has no findable end get
// their status with the refusal body, and the connection is closed.
TEST_F(HostMode, UnreadableRequestsAreRefusedAndClosed) {
    auto host = start_host();
    const std::string head = "POST /mcp HTTP/1.1\r\n" + kHost + kAuth + kJson;
    // Wraps chunk lines in a chunked body closed by the zero-size chunk.
    auto chunked = [&](const std::string& chunks) { return head + "transfer-encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n"; };
    std::string many_extensions;
    // 70 one-byte chunks, each with an extension of about 1000 bytes. Each is small, but together
    // they exceed the limit.
    for (int i = 0; i < 70; ++i) many_extensions += "1;x=" + std::string(1000, 'e') + "\r\n \r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"one long chunk extension", chunked("1;x=" + std::string(200000, 'e') + "\r\n \r\n"), 413},
        {"extensions adding up over the limit", chunked(many_extensions), 413},
        {"unknown transfer coding", head + "transfer-encoding: gzip\r\n\r\n" + kPing, 400},
        {"coding before chunked", head + "transfer-encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
        {"length and chunked", head + "content-length: 5\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunked and length", head + "transfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n0\r\n\r\n", 400},
        {"negative length", head + "content-length: -1\r\n\r\n", 400},
        {"length beyond 64 bits", head + "content-length: 99999999999999999999999\r\n\r\n", 400},
        {"two lengths", head + "content-length: 1\r\ncontent-length: 2\r\n\r\n", 400},
        {"control byte in host", "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\x01:11436\r\n" + kAuth + kJson + "\r\n", 400},
        {"head over the limit", head + "x-filler: " + std::string(9000, 'f') + "\r\n\r\n", 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawHttpConnection connection(11436);
        ASSERT_TRUE(connection.send(c.request));
        auto reply = connection.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, kRefusal);
        // After such a refusal the rest of the stream cannot be framed, so the server must close
        // the connection.
        EXPECT_TRUE(connection.closed_by_server(5s));
    }
    // Extensions within the limit are read like any chunked body.
    std::ostringstream ping_chunk;
    // Chunk sizes are written in hex, as chunked coding requires.
    ping_chunk << std::hex << std::string(kPing).size() << "\r\n" << kPing << "\r\n";
    // A one-byte chunk holding a space, with a short extension, then the ping in one chunk. The
    // body is the ping preceded by a space, still valid JSON.
    auto served = raw_exchange(11436, chunked("1;x=y\r\n \r\n" + ping_chunk.str()));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, kPong);
}

TEST_F(HostMode, JsonRpcHandlingOverHttp) {
    auto host = start_host();
    struct Case {
        const char* body;
        int status;
        const char* reply;
    };
    // Text that is not JSON gets -32700. JSON that is not a valid request object gets -32600 with
    // id null. A message without an id is a notification and gets 202 with an empty body, even a
    // tool call.
    const std::vector<Case> cases = {
        {"not json", 200, R"({"error":{"code":-32700,"message":"Parse error."},"id":null,"jsonrpc":"2.0"})"},
        {"[1,2]", 200, R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":null,"jsonrpc":"2.0"})"},
        {"7", 200, R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", 200, R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 200, R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":5})", 200, R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"ping"})", 202, ""},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"chat"}})", 202, ""},
        {R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})", 200, R"({"error":{"code":-32601,"message":"Method not found."},"id":"a","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})", 200, R"({"id":2.5,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", 200, R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool.","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"chat","arguments":[]}})", 200, R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"Tool arguments must be an object.","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list_my_ais","arguments":{"x":1}}})", 200, R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool argument.","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = raw_exchange(11436, mcp_post(kToken, c.body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // A null reply means only the status is checked; the initialize reply is inspected below.
        if (c.reply) {
            EXPECT_EQ(reply->body, c.reply);
        }
    }
    // Sends the last case, initialize, again and parses its reply.
    auto initialized = parse_json(raw_exchange(11436, mcp_post(kToken, cases.back().body))->body).value();
    EXPECT_EQ(initialized["result"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(initialized["result"]["serverInfo"], (Json{{"name", "Norl"}, {"version", "0.2.113"}}));
    EXPECT_EQ(initialized["result"]["capabilities"], (Json{{"tools", Json::object()}}));
}

// A client matches replies by id: every number id comes back as written,
// through the runner and straight over HTTP.
TEST_F(HostMode, IdsComeBackExactlyAsWritten) {
    auto runner = start_host();
    // Numbers beyond 64 bits, exponents, trailing zeros and negative zero must each come back
    // spelled exactly as sent.
    const std::vector<std::string> ids = {"123456789012345678901234567890", "-123456789012345678901234567890",
                                          "18446744073709551616", "1e2", "1.0", "2.50", "-0.0", "1E-7", "7"};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const std::string ping = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
        const std::string pong = R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
        // Once on standard input through the runner, then once over HTTP.
        runner->write_stdin(ping + "\n");
        EXPECT_EQ(runner->read_line(20s), pong);
        EXPECT_EQ(raw_exchange(11436, mcp_post(kToken, ping))->body, pong);
    }
    const std::string big = "123456789012345678901234567890";
    // Error replies echo a big id the same way.
    runner->write_stdin(R"({"jsonrpc":"2.0","id":)" + big + R"(,"method":"nothing/here"})" "\n");
    EXPECT_EQ(runner->read_line(20s), R"({"error":{"code":-32601,"message":"Method not found."},"id":)" + big + R"(,"jsonrpc":"2.0"})");
    // An invalid request is answered with the id null, whatever it was.
    runner->write_stdin(R"({"jsonrpc":"1.0","id":)" + big + R"(,"method":"ping"})" "\n");
    EXPECT_EQ(runner->read_line(20s), R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":null,"jsonrpc":"2.0"})");
    // A repeated id counts by its last value, as the endpoint reads it.
    runner->write_stdin(R"({"jsonrpc":"2.0","id":1e2,"id":"s","method":"ping"})" "\n");
    EXPECT_EQ(runner->read_line(20s), R"({"id":"s","jsonrpc":"2.0","result":{}})");
}

TEST_F(HostMode, StdioClientSeesTheEndpointThroughItsOwnRelay) {
    auto runner = start_host();
    auto ask = [&](const std::string& line) {
        runner->write_stdin(line + "\n");
        return parse_json(runner->read_line(20s).value_or("null")).value();
    };
    // An initialize asking for an older protocol version is answered with the version the endpoint
    // picks.
    Json initialize = ask(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(initialize["result"]["protocolVersion"], "2025-06-18");
    std::string instructions = initialize["result"]["instructions"];
    EXPECT_TRUE(instructions.starts_with("Norl is the user's own AI hub on this computer."));
    EXPECT_TRUE(instructions.ends_with(" route_explain shows that choice without sending anything."));

    Json tools = ask(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})")["result"]["tools"];
    // Ten tools are listed, with ask_best last.
    ASSERT_EQ(tools.size(), 10u);
    EXPECT_EQ(tools[9]["name"], "ask_best");

    // Calls without their arguments are refused with a sentence.
    const std::vector<std::pair<const char*, const char*>> refusals = {
        {"pull_model", "Use a Quillmere catalog artifact id, not a URL, repo path or file path."},
        {"ask_best", "Write a question of at most 8000 bytes."}};
    for (const auto& [name, text] : refusals) {
        Json result = ask(std::string(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":")") + name +
                          R"(","arguments":{}}})")["result"];
        EXPECT_EQ(result["isError"], true) << name;
        EXPECT_EQ(result["content"][0]["text"], text) << name;
    }
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"report_outcome"}})")["result"]["content"][0]["text"],
              "Unknown tool.");
    // Closing standard input ends the runner with exit code 0.
    runner->close_stdin();
    EXPECT_EQ(runner->wait(20s), 0);
}

TEST_F(HostMode, AskBestFlagOffHidesItsToolsAndInstructions) {
    auto runner = start_host({{"QM_NORL_ASK_BEST", "0"}, {"QM_NORL_DECISION_CORE", "1"}, {"QM_ROUTE_LEDGER", "1"}});
    // Three requests are written at once. The replies come back one line each, in the order sent.
    runner->write_stdin(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})" "\n"
                        R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n"
                        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"ask_best","arguments":{"question":"q"}}})" "\n");
    std::string instructions = parse_json(runner->read_line(20s).value()).value()["result"]["instructions"];
    EXPECT_TRUE(instructions.ends_with("run only after ready."));
    // Two fewer than the ten tools listed with the flag on.
    EXPECT_EQ(parse_json(runner->read_line(20s).value()).value()["result"]["tools"].size(), 8u);
    // ask_best is then unknown even when called with a valid question.
    EXPECT_EQ(parse_json(runner->read_line(20s).value()).value()["result"]["content"][0]["text"], "Unknown tool.");
}

TEST_F(HostMode, SeenMarkersForEveryRequestButPing) {
    // A second client whose id has a space in it.
    write_file(dir / "norl-mcp.json", R"({"enabled":true,"clients":[{"id":"c1","name":"A","token":")" + std::string(kToken) +
                                          R"("},{"id":"has space","name":"B","token":"spaced-token-0123456789"}]})");
    auto host = start_host();
    // The start-up ping writes no marker.
    EXPECT_FALSE(std::filesystem::exists(dir / "mcp-seen-c1.json"));
    // Any request but ping, even an unknown method, writes the client's marker.
    raw_exchange(11436, mcp_post(kToken, R"({"jsonrpc":"2.0","id":1,"method":"nothing/here"})"));
    std::string seen = read_file(dir / "mcp-seen-c1.json");
    EXPECT_FALSE(seen.empty());
    // The marker holds only decimal digits, a time in seconds close to now.
    EXPECT_EQ(seen.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NEAR(std::stoll(seen), std::time(nullptr), 60);

    // The client with the spaced id is served, and its notification below is accepted.
    EXPECT_EQ(raw_exchange(11436, mcp_post("spaced-token-0123456789", kPing))->body, kPong);
    raw_exchange(11436, mcp_post("spaced-token-0123456789", R"({"jsonrpc":"2.0","method":"x"})"));
    // No file in the profile carries that client's id in its name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("space"), std::string::npos);
}

TEST_F(HostMode, SecondRunnerRelaysToTheFirst) {
    auto host = start_host();
    // Runs a second runner to its end while the first still owns the profile. Its ping is answered
    // through the first, with nothing on standard error.
    auto second = run_to_end(norl_binary(), options(), std::string(kPing) + "\n", 30s);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, std::string(kPong) + "\n");
    EXPECT_EQ(second.err, "");
}

TEST_F(HostMode, RevokedClientIsRefusedFromItsNextRequest) {
    auto runner = start_host();
    // Rewriting the clients file revokes the token at once; the next relayed request fails.
    write_file(dir / "norl-mcp.json", clients(true, "c1", "someone-else-0123456"));
    runner->write_stdin(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
    EXPECT_EQ(runner->read_line(20s), kRelayFailed);
    // Restoring the file serves the same runner again without a restart.
    write_file(dir / "norl-mcp.json", clients(true));
    runner->write_stdin(std::string(kPing) + "\n");
    EXPECT_EQ(runner->read_line(20s), kPong);
    runner->close_stdin();
    EXPECT_EQ(runner->wait(20s), 0);
}

// A settings file with the user's own values; a refused read must leave it in place.
constexpr const char* kUsersRuntimeSettings = R"({"enabled":true,"port":4321,"token":"qm-local-users-own-token"})";

TEST_F(HostMode, SetUpFailuresEachHaveTheirSentence) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"mcp switched off", [&] { write_file(dir / "norl-mcp.json", clients(false)); },
         "MCP is off or this client was revoked. Approve it in Norl first.\n"},
        {"token not listed", [&] { write_file(dir / "norl-mcp.json", clients(true, "c1", "other-token-0123456789")); },
         "MCP is off or this client was revoked. Approve it in Norl first.\n"},
        {"profile open to others", [&] { std::filesystem::permissions(dir.path(), std::filesystem::perms::all); },
         "Refused " + dir.path().string() + ": mode 0777 lets every user write\n" + kProfileOwned},
        {"clients file writable by a shared group",
         [&] {
             ::chmod((dir / "norl-mcp.json").c_str(), 0660);
             ASSERT_EQ(::chown((dir / "norl-mcp.json").c_str(), -1, 65534), 0);  // nobody's group
         },
         "Refused " + (dir / "norl-mcp.json").string() +
             ": mode 0660 lets group 65534 write, and it is not your own private group\n"
             "MCP is off or this client was revoked. Approve it in Norl first.\n"},
        {"runtime settings writable by others",
         [&] { write_file(dir / "runtime-server.json", kUsersRuntimeSettings, 0666); },
         "Refused " + (dir / "runtime-server.json").string() + ": mode 0666 lets every user write\n" +
             "Could not read runtime-server.json (" + std::string(kNotPrivateText) +
             "); fix the file and reconnect.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from approved clients and a directory only the owner may use, undoing
        // the previous case's change.
        write_file(dir / "norl-mcp.json", clients(true));
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
        c.prepare();
        // Every set-up failure exits 1 with nothing on standard output.
        auto result = run_to_end(norl_binary(), options(), std::string(kPing) + "\n", 30s);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.sentence);
        EXPECT_EQ(result.out, "");
    }
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(read_file(dir / "runtime-server.json"), kUsersRuntimeSettings);  // kept, not replaced by defaults
}

TEST_F(HostMode, OwnerLockHeldByAnotherProcess) {
    // This process holds the owner lock exclusively, as another owner would.
    int lock_fd = ::open((dir / "mcp-owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    auto result = run_to_end(norl_binary(), options(), std::string(kPing) + "\n", 30s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, kProfileOwned);
    ::close(lock_fd);
}

// Another program listens on the port but accepts nobody: its queue of
// waiting connections is full, so connects time out like on a closed port.
TEST_F(HostMode, PortHeldByAProgramThatDoesNotAnswer) {
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(11436);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Backlog 0 and no accept: the first connects complete into the queue, and later ones hang.
    ASSERT_EQ(::listen(holder, 0), 0);
    std::vector<int> queued;
    // Connects without blocking until one has not completed within 300 ms, or 8 were made, so the
    // queue is full.
    for (bool answered = true; answered && queued.size() < 8;) {
        int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd waiter{connection, POLLOUT, 0};
        answered = ::poll(&waiter, 1, 300) > 0;
        queued.push_back(connection);
    }
    auto result = run_to_end(norl_binary(), options(), std::string(kPing) + "\n", 30s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "MCP port 11436 is in use. Close the other server and try again.\n");
    for (int connection : queued) ::close(connection);
    ::close(holder);
}

// Sixteen connections each stay open after one served request. The server closes the seventeenth
// without reading it.
TEST_F(HostMode, SeventeenthConnectionIsClosedAtOnce) {
    auto host = start_host();
    std::vector<std::unique_ptr<RawHttpConnection>> open;
    for (int i = 0; i < 16; ++i) {
        open.push_back(std::make_unique<RawHttpConnection>(11436));
        ASSERT_TRUE(open.back()->send(mcp_post(kToken, kPing)));
        ASSERT_TRUE(open.back()->read_reply(5s));
    }
    RawHttpConnection seventeenth(11436);
    EXPECT_TRUE(seventeenth.closed_by_server(3s));
}

// A host with no descriptor to spare cannot read the approved clients: a
// valid token is then answered busy, and served again once descriptors are
// free, never refused as unknown.
TEST_F(HostMode, ValidTokenIsBusyNotUnknownWhileNoDescriptorIsFree) {
    auto host = start_host();
    // A refusal that closes its connection, as the busy reply will, is sent
    // once before the limit: a sanitizer build checks a type it sees for the
    // first time through a pipe, which needs descriptors of its own.
    EXPECT_EQ(raw_exchange(11436, mcp_post("unknown-token-0123456789", kPing)).value_or(testing::RawReply{}).status,
              401);
    // Connected and served first: the next request needs no new descriptor
    // but the clients file's.
    RawHttpConnection connection(11436);
    ASSERT_TRUE(connection.send(mcp_post(kToken, kPing)));
    ASSERT_EQ(connection.read_reply(5s).value_or(testing::RawReply{}).status, 200);

    // Reads the host's descriptor limits so they can be restored exactly.
    rlimit before{};
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit none = before;
    // A soft limit of 0 on the host means it cannot open any new descriptor, including the clients
    // file.
    none.rlim_cur = 0;
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    ASSERT_TRUE(connection.send(mcp_post(kToken, kPing)));
    auto busy = connection.read_reply(5s);
    // Restored before the asserts, so a failed check never leaves the host without descriptors.
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, kRefusal);

    // A new connection is served once descriptors are back.
    auto served = raw_exchange(11436, mcp_post(kToken, kPing));
    ASSERT_TRUE(served.has_value()) << host->read_stderr(1s);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, kPong);
}

// Another owner's marker that cannot be read for want of descriptors has
// not changed: the host keeps its profile.
TEST_F(HostMode, TakeoverMarkerUnreadForWantOfDescriptorsIsNoTakeover) {
    write_file(dir / "mcp-takeover.json", "{\"owner\":1}");
    auto host = start_host();
    testing::settled_descriptors(host->pid());  // the ping's connection closed
    rlimit before{};
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit none = before;
    none.rlim_cur = 0;
    // The host now cannot open the marker when its watcher looks.
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    std::this_thread::sleep_for(500ms);  // five of the watcher's looks
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, &before, nullptr), 0);

    // Still running: an unreadable marker was not taken as a change of owner.
    EXPECT_FALSE(host->wait(0ms));
    auto served = raw_exchange(11436, mcp_post(kToken, kPing));
    ASSERT_TRUE(served.has_value()) << host->read_stderr(1s);
    EXPECT_EQ(served->status, 200);
}

// The start reads the marker again when it could not for want of
// descriptors or memory, so the watcher's first look is no change of owner;
// a shortage that outlasts the tries ends the start before it takes the
// profile.
TEST_F(HostMode, TakeoverMarkerUnreadAtStartForWantOfDescriptorsOrMemoryIsReadAgain) {
    const std::filesystem::path marker = dir / "mcp-takeover.json";
    write_file(marker, "{\"owner\":1}");
    // With opens of the marker failing persistently, the start gives up, names the reason and
    // exits 1.
    auto gave_up = run_to_end(norl_binary(), options(testing::failing_opens(marker, 1000, EMFILE)),
                              std::string(kPing) + "\n", 30s);
    EXPECT_EQ(gave_up.exit_code, 1);
    EXPECT_EQ(gave_up.err,
              "Could not read mcp-takeover.json (Too many open files); close some programs and reconnect.\n");
    // It gave up before taking the profile, so no owner lock file exists.
    EXPECT_FALSE(std::filesystem::exists(dir / "mcp-owner.lock"));

    for (int error_number : {EMFILE, ENOMEM}) {
        SCOPED_TRACE(error_number);
        write_file(marker, "{\"owner\":1}");
        // Only the first open fails; the retry reads the marker and the start goes on.
        auto host = start_host(testing::failing_opens(marker, 1, error_number));
        EXPECT_FALSE(host->wait(500ms));  // five of the watcher's looks
        auto served = raw_exchange(11436, mcp_post(kToken, kPing));
        ASSERT_TRUE(served.has_value()) << host->read_stderr(1s);
        EXPECT_EQ(served->status, 200);
        // A real change of marker then ends the host with exit code 0 and nothing on standard
        // error.
        write_file(marker, "{\"owner\":2}");
        EXPECT_EQ(host->wait(20s), 0);
        EXPECT_EQ(host->read_stderr(1s), "");
    }
}

// A job of downloads.json whose files are in the folder "models".
std::string job_record(const TempDir& dir, const std::string& id, const std::string& state) {
    // partPath is finalPath plus ".part", both in the models folder.
    std::string final_path = (dir / "models" / (id + ".gguf")).string();
    return R"({"id":")" + id + R"(","programId":"p","name":"n","fileName":"f","url":"https://x","state":")" + state +
           R"(","bytesDone":0,"speedBps":9,"etaWithheld":false,"resumable":true,"bytesVerifiedOnDisk":false,)"
           R"("strikes":0,"checkProgress":0,"handoff":false,"newVersion":false,"partPath":")" + final_path +
           R"(.part","finalPath":")" + final_path + R"(","createdAt":"t","updatedAt":"t"})";
}

TEST_F(HostMode, StartUpBringsLeftoverDownloadsToRestAndEndOfInputStops) {
    std::filesystem::create_directories(dir / "models");
    // Two bytes on disk for job a.
    write_file(dir / "models" / "a.gguf.part", "12");
    auto job = [&](const std::string& id, const std::string& state) { return job_record(dir, id, state); };
    write_file(dir / "downloads.json", R"({"schemaVersion":1,"jobs":[)" + job("a", "getting") + "," + job("b", "queued") +
                                           "," + job("c", "offline") + "," + job("d", "ready") + "]}");
    auto runner = start_host();
    Json jobs = parse_json(read_file(dir / "downloads.json")).value()["jobs"];
    ASSERT_EQ(jobs.size(), 4u);
    // The job that was downloading is paused, with bytesDone taken from its two-byte part file. A
    // queued job is paused too, an offline job without a part file becomes partialVanished, and a
    // ready job stays ready.
    EXPECT_EQ(jobs[0]["state"], "paused");
    EXPECT_EQ(jobs[0]["bytesDone"], 2);
    EXPECT_EQ(jobs[1]["state"], "paused");
    EXPECT_EQ(jobs[2]["state"], "partialVanished");
    EXPECT_EQ(jobs[3]["state"], "ready");

    runner->close_stdin();
    EXPECT_EQ(runner->wait(20s), 0);
    // After end of input the port is no longer served.
    EXPECT_FALSE(probe_loopback_port(11436, 200ms));
    // The next runner takes the profile over again.
    auto again = run_to_end(norl_binary(), options(), std::string(kPing) + "\n", 30s);
    EXPECT_EQ(again.out, std::string(kPong) + "\n");
    EXPECT_EQ(again.err, "");
}

// The start cannot do without the jobs of downloads.json, which a shortage
// of descriptors or memory says nothing about: a read that fails for it is
// made again, and a shortage that lasts ends the start with its reason
// before the file is touched.
TEST_F(HostMode, JobsFileUnreadAtStartForWantOfDescriptorsOrMemoryIsReadAgain) {
    std::filesystem::create_directories(dir / "models");
    write_file(dir / "models" / "a.gguf.part", "12");
    const std::filesystem::path file = dir / "downloads.json";
    const std::string jobs = R"({"schemaVersion":1,"jobs":[)" + job_record(dir, "a", "getting") + "]}";
    write_file(file, jobs);
    // Every open of downloads.json fails with ENOMEM, so the start exits 1 with that reason.
    auto gave_up = run_to_end(norl_binary(), options(testing::failing_opens(file, 1000, ENOMEM)),
                              std::string(kPing) + "\n", 30s);
    EXPECT_EQ(gave_up.exit_code, 1);
    EXPECT_EQ(gave_up.err, std::string("Could not read downloads.json (") + std::strerror(ENOMEM) +
                               "); close some programs and reconnect.\n");
    // The file is left byte for byte, and no .bad copy is made.
    EXPECT_EQ(read_file(file), jobs);
    EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json.bad"));

    for (int error_number : {EMFILE, ENOMEM}) {
        SCOPED_TRACE(error_number);
        write_file(file, jobs);
        // Only the first open fails; the retried read finds the job.
        auto runner = start_host(testing::failing_opens(file, 1, error_number));
        // The start found the job and brought it to rest.
        Json saved = parse_json(read_file(file)).value()["jobs"];
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0]["state"], "paused");
        EXPECT_EQ(saved[0]["bytesDone"], 2);
        runner->close_stdin();
        EXPECT_EQ(runner->wait(20s), 0);
        EXPECT_EQ(runner->read_stderr(1s), "");
    }
}

// depth opening brackets followed by as many closing ones.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(HostMode, DeeplyNestedPrefsDoNotStopTheHost) {
    for (const char* key : {"downloadsDir", "updateSnooze", "lastSuccessfulCheck"}) {
        SCOPED_TRACE(key);
        // 100000 levels under each prefs key in turn; the host must still start and stop with exit
        // code 0.
        write_file(dir / "prefs.json", std::string(R"({")") + key + R"(":)" + nested(100000) + "}");
        auto runner = start_host();
        runner->close_stdin();
        EXPECT_EQ(runner->wait(20s), 0);
    }
}

TEST_F(HostMode, DeeplyNestedRequestsAreParseErrors) {
    // A library.json nested too deeply to parse, used by the listing at the end.
    write_file(dir / "library.json", R"({"models":[],"x":)" + nested(100000) + "}");
    auto runner = start_host();
    const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error."},"id":null,"jsonrpc":"2.0"})";
    // The message object is the first level, params the second.
    const std::string at_limit = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + nested(kMaxJsonDepth - 2) + "}}";
    // One level over the limit.
    const std::string over_limit = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + nested(kMaxJsonDepth - 1) + "}}";
    // The depth limit holds wherever the nesting sits, even before the request's own fields.
    const std::string deep_first = R"({"x":)" + nested(32000) + R"(,"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        std::string body;
        std::string reply;
    } cases[] = {
        {at_limit, kPong},
        {over_limit, parse_error},
        {deep_first, parse_error},
        {"\xEF\xBB\xBF" + std::string(kPing), parse_error},
    };
    // Each body goes once over HTTP and once on standard input, and both must give the same reply.
    for (const Case& c : cases) {
        auto reply = raw_exchange(11436, mcp_post(kToken, c.body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, c.reply) << c.body.substr(0, 60);
        // The same line on standard input.
        runner->write_stdin(c.body + "\n");
        EXPECT_EQ(runner->read_line(30s), c.reply) << c.body.substr(0, 60);
    }
    // A library.json that cannot be read lists no models.
    const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_local_models","arguments":{}}})";
    Json listed = parse_json(raw_exchange(11436, mcp_post(kToken, list))->body).value();
    // A library.json that cannot be parsed lists no models.
    EXPECT_EQ(listed["result"]["structuredContent"], (Json{{"models", Json::array()}}));
}

TEST_F(HostMode, StartUpRemovesStaleTemporaryFilesOnly) {
    const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {".qm-Old001.tmp", ".qm-Old002.tmp", ".qm-New001.tmp", ".qm-Old003.tmp.keep"}) {
        write_file(dir / name, "partial");
        // Only the Old names are backdated by an hour; New stays fresh.
        if (std::string_view(name).starts_with(".qm-Old")) std::filesystem::last_write_time(dir / name, hour_ago);
    }
    auto runner = start_host();
    EXPECT_FALSE(std::filesystem::exists(dir / ".qm-Old001.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".qm-Old002.tmp"));
    // A write that may still be under way, and a name that is not ours.
    EXPECT_TRUE(std::filesystem::exists(dir / ".qm-New001.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".qm-Old003.tmp.keep"));
}

TEST_F(HostMode, TakeoverEndsTheProcessWhenTheMarkerChanges) {
    write_file(dir / "mcp-takeover.json", "{\"owner\":1}");
    auto runner = start_host();
    // Writing the same bytes again is not a change, so the runner keeps serving.
    write_file(dir / "mcp-takeover.json", "{\"owner\":1}");  // the same bytes again
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(runner->wait(0ms));
    runner->write_stdin(std::string(kPing) + "\n");
    EXPECT_EQ(runner->read_line(20s), kPong);

    // Removing the marker counts as a change; the runner exits 0 and writes nothing to standard
    // error.
    std::filesystem::remove(dir / "mcp-takeover.json");
    EXPECT_EQ(runner->wait(20s), 0);
    EXPECT_EQ(runner->read_stderr(1s), "");

    auto second = start_host();
    // Writing a marker where none existed also ends the new host, which then no longer serves the
    // port.
    write_file(dir / "mcp-takeover.json", "{}");
    EXPECT_EQ(second->wait(20s), 0);
    EXPECT_FALSE(probe_loopback_port(11436, 200ms));
}

}  // namespace
}  // namespace norl
