// The runtime child as its parent and its HTTP clients see it: the real
// binary, its standard input and output, and real requests on its port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/json.h"
#include "eventually.h"
#include "raw_http_client.h"
#include "runtime_child_client.h"
#include "temp_dir.h"
#include "test_http_server.h"
#include "tiny_gguf.h"

namespace norl {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::raw_exchange;
using testing::raw_request;
using testing::RawHttpConnection;
using testing::RawReply;

using testing::body_of;
using testing::error_body;
using testing::RuntimeChild;

// bearer is a whole "Authorization: Bearer …" header line ready for header lists; token is the
// bare value, used to build altered Authorization headers.
const std::string& token = testing::runtime_token;
const std::string& bearer = testing::runtime_bearer;

// Starts the binary in runtime mode with an empty environment; the caller writes the configuration
// line to its standard input.
std::unique_ptr<ChildProcess> start_child() {
    return std::make_unique<ChildProcess>(testing::norl_binary(), ChildOptions{.args = {"--qm-runtime"}, .env = {}});
}

// A configuration that starts: a model file that exists, a long token.
OrderedJson good_config(const testing::TempDir& dir) {
    // The file exists but holds no model, so startup accepts it; loading only fails later, when
    // the first completion is admitted.
    testing::write_file(dir / "model.gguf", "not a real model");
    return testing::runtime_config(dir / "model.gguf", dir.path());
}

struct Outcome {
    std::string output;  // everything written on standard output
    int exit_code = -1;
};

// Writes the whole input, lets the binary run to its exit, and keeps only standard output and the
// exit code.
Outcome run_with_input(const std::string& input) {
    auto result = testing::run_to_end(testing::norl_binary(), ChildOptions{.args = {"--qm-runtime"}, .env = {}}, input);
    return {result.out, result.exit_code};
}

// The single line the child writes when it refuses to start: compact JSON with event "failed" and
// the reason, ending in a newline.
std::string failed(const std::string& reason) { return dump_compact(Json{{"event", "failed"}, {"reason", reason}}) + "\n"; }

TEST(RuntimeChildStart, BadConfigurationsEndWithTheirReasonAndCode) {
    testing::TempDir dir;
    auto config = good_config(dir);
    // A copy of the good configuration with one key replaced, serialized as one input line.
    auto with = [&](const char* key, OrderedJson value) {
        auto changed = config;
        changed[key] = std::move(value);
        return dump_compact(changed) + "\n";
    };
    auto without = [&](const char* key) {
        auto changed = config;
        changed.erase(key);
        return dump_compact(changed) + "\n";
    };
    std::string twice = dump_compact(config);
    // Puts a "port" key right after the opening brace, ahead of the keys the configuration already
    // holds; the case below expects this to be refused.
    twice.insert(1, R"("port":0,)");
    std::vector<OrderedJson> ten_values;
    for (const auto& [key, value] : config.items()) ten_values.push_back(value);
    // The configuration's values as an array in key order, with the last value dropped; the
    // complete array is accepted (see AcceptedConfigurationForms), so only the shortage is being
    // tested here.
    ten_values.pop_back();

    // 100000 levels in an unknown key before the real ones.
    std::string deep_first = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "," +
                             dump_compact(config).substr(1);

    const std::string bad = failed("bad config");
    // Exit code 2 with "bad config" covers unreadable input: empty input, a blank line, missing
    // keys, wrong types, out-of-range numbers (port 70000, slotCtx 2^32), duplicate keys, trailing
    // text, a short array, a byte order mark and deep nesting. Input that is not UTF-8 also exits
    // 2, but writes nothing. Exit code 1 with a named reason covers input that parses but fails
    // checks: a model path that is missing or is a directory, and a token of only 15 characters
    // once it is trimmed, including trimming of Unicode no-break and ideographic spaces.
    struct Case {
        std::string input;
        std::string output;
        int exit_code;
    } cases[] = {
        {"", bad, 2},
        {"\n", bad, 2},
        {"{}\n", bad, 2},
        {with("port", 70000), bad, 2},
        {with("port", "8080"), bad, 2},
        {with("slots", -1), bad, 2},
        {with("idleSecs", 1.5), bad, 2},
        {with("slotCtx", 4294967296), bad, 2},
        {with("modelSha256", 5), bad, 2},
        {without("modelId"), bad, 2},
        {without("slotCtx"), bad, 2},
        {twice + "\n", bad, 2},
        {dump_compact(config) + " x\n", bad, 2},
        {dump_compact(OrderedJson(ten_values)) + "\n", bad, 2},
        {"\xEF\xBB\xBF" + dump_compact(config) + "\n", bad, 2},
        {deep_first + "\n", bad, 2},
        {"{\"token\":\"\xff\"}\n", "", 2},  // not UTF-8: nothing is written
        {with("modelPath", (dir / "missing.gguf").string()), failed("The model file is not on this computer any more."), 1},
        {with("modelPath", dir.path().string()), failed("The model file is not on this computer any more."), 1},
        {with("token", "   fifteen-letters  "), failed("The access token is missing or too short."), 1},
        {with("token", "\xC2\xA0" "fifteen-letters\xE3\x80\x80"), failed("The access token is missing or too short."), 1},
    };
    // Each case starts a fresh child, so no case can depend on the one before it.
    for (const auto& c : cases) {
        auto outcome = run_with_input(c.input);
        EXPECT_EQ(outcome.output, c.output) << c.input;
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.input;
    }
}

TEST(RuntimeChildStart, PortInUseIsNamed) {
    std::uint16_t port = 0;
    // Binds and holds a free loopback port, so the child's own bind on that port fails; the holder
    // is closed only after the child has exited.
    int holder = testing::listen_on_loopback(0, port);

    testing::TempDir dir;
    auto config = good_config(dir);
    config["port"] = port;
    auto outcome = run_with_input(dump_compact(config) + "\n");
    ::close(holder);
    EXPECT_EQ(outcome.output,
              failed("Port " + std::to_string(port) + " is already in use on this computer. Pick another port."));
    EXPECT_EQ(outcome.exit_code, 1);
}

TEST(RuntimeChildStart, AcceptedConfigurationForms) {
    testing::TempDir dir;
    auto base = good_config(dir);
    auto minimal = base;
    // The optional keys are dropped and an unknown key is added; unknown keys are tolerated, so
    // the deep-nesting case above is refused for its depth, not for its key.
    for (const char* key : {"modelSha256", "embedPath", "slots", "queue", "dataDir"}) minimal.erase(key);
    minimal["somethingNew"] = {{"nested", true}};
    auto padded_token = base;
    // After trimming, this token is exactly 16 characters ("sixteen-letters!"), one more than the
    // refused case above.
    padded_token["token"] = "  sixteen-letters! \t";
    auto missing_embedder = base;
    // A missing embedding file does not stop startup; embeddings requests are refused later
    // instead.
    missing_embedder["embedPath"] = (dir / "file-chat-model" / "missing.gguf").string();
    std::vector<OrderedJson> values;
    // Every value, in key order, with no keys: the positional form of the configuration.
    for (const auto& [key, value] : base.items()) values.push_back(value);

    for (const auto& config : {minimal, padded_token, missing_embedder, OrderedJson(values)}) {
        auto child = start_child();
        // Spaces before and after the JSON on the line are accepted.
        child->write_stdin("  " + dump_compact(config) + " \n");
        auto ready = child->read_line();
        ASSERT_TRUE(ready.has_value()) << dump_compact(config);
        EXPECT_TRUE(ready->starts_with(R"({"event":"ready","port":)")) << *ready;
        // Closing standard input is the normal way to stop the child, and it exits with 0.
        child->close_stdin();
        EXPECT_EQ(child->wait(), 0);
    }
}

TEST(RuntimeChildLines, ReadyThenStatusOnChangeThenQuietExit) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    // The first line read here is already the status line, with the default 8 slots and nothing
    // served yet.
    const std::string idle =
        R"({"event":"status","live":{"state":"idle","active":0,"processing":0,"slots":8,"served":0,"tokensGenerated":0,"error":null}})";
    EXPECT_EQ(child.process().read_line(), idle);
    // Nothing changes, nothing is written; further input lines are ignored.
    child.process().write_stdin("anything at all\n{\"port\":1}\n");
    // After the two lines are written, 1500 ms pass with no new line: unchanged state writes
    // nothing.
    EXPECT_FALSE(child.process().read_line(std::chrono::milliseconds(1500)).has_value());

    // A completion makes the load fail: the view changes (lines may show the
    // load under way first, and the failed request may still be counted as
    // active on the first error line: its place is given back just after).
    auto reply = child.post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(reply.status, 503);
    Json live = Json::object();
    // Reads up to five status lines and keeps the latest "live" view, until the view shows the
    // error state with no active requests.
    auto settled = [&] { return live["state"] == "error" && live["active"] == 0; };
    for (int line = 0; line < 5 && !settled(); ++line) {
        // A missing line or one that does not parse leaves the last view unchanged.
        auto status = parse_json(child.process().read_line().value_or("{}")).value_or(Json::object());
        if (status.contains("live")) live = status["live"];
    }
    EXPECT_EQ(live["state"], "error");
    EXPECT_EQ(live["active"], 0);
    EXPECT_TRUE(live["error"].is_string());

    child.process().close_stdin();
    EXPECT_EQ(child.process().wait(), 0);
    // Nothing more is written after the exit.
    EXPECT_EQ(child.process().read_rest_of_stdout(), "");
}

TEST(RuntimeChildLines, SchedulerAndTwoHttpWorkersAreNamed) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    // Each entry under /proc/<pid>/task is one thread of the child, and its "comm" file holds the
    // thread's name followed by a newline.
    const auto tasks = std::filesystem::path("/proc") / std::to_string(child.process().pid()) / "task";
    std::multiset<std::string> names;
    auto read_names = [&] {
        names.clear();
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            std::string name = testing::read_file(task.path() / "comm");
            names.insert(name.substr(0, name.find('\n')));
        }
        // Exactly one scheduler thread and exactly two HTTP threads; more or fewer counts as not
        // done yet.
        return names.count("qm-runtime") == 1 && names.count("qm-runtime-http") == 2;
    };
    // Each thread names itself once it runs, which can be after the ready line.
    testing::eventually(read_names);
    EXPECT_EQ(names.count("qm-runtime"), 1u);
    EXPECT_EQ(names.count("qm-runtime-http"), 2u);
}

TEST(RuntimeChildLines, LineThatIsNotUtf8StopsTheChild) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    // A non-UTF-8 line after startup ends the child with code 0, unlike a non-UTF-8 configuration
    // line, which exits with 2.
    child.process().write_stdin("\xff\xfe\n");
    EXPECT_EQ(child.process().wait(), 0);
}

TEST(RuntimeApiAccess, ChecksInOrderWithTheirRefusals) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    const std::string port = std::to_string(child.port());
    const std::string host = child.host();
    const std::string forbidden =
        error_body("forbidden", "Only apps on this computer can use this server.", 403);
    const std::string unauthorized =
        error_body("invalid_api_key", "Missing or wrong token. Copy it from Quillmere Settings, Local server.", 401);
    struct Case {
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {{host, bearer}, 200},
        {{"Host: localhost:" + port, bearer}, 200},
        {{"Host: localhost:" + port}, 401},
        {{"Host: LOCALHOST:" + port, bearer}, 403},
        {{"Host: 127.0.0.1", bearer}, 403},
        {{"Host: [::1]:" + port, bearer}, 403},
        {{bearer}, 403},
        {{host, host, bearer}, 403},
        {{host, "Origin: http://127.0.0.1:" + port, bearer}, 200},
        {{"Host: localhost:" + port, "Origin: http://127.0.0.1:" + port, bearer}, 403},
        {{host, "Origin: null", bearer}, 403},
        {{host, "Origin: http://127.0.0.1:" + port, "Origin: http://127.0.0.1:" + port, bearer}, 403},
        {{host, "Sec-Fetch-Site: same-origin", bearer}, 200},
        {{host, "Sec-Fetch-Site: none", bearer}, 200},
        {{host, "Sec-Fetch-Site: cross-site", bearer}, 403},
        {{host, "Sec-Fetch-Site:", bearer}, 403},
        {{host, "Sec-Fetch-Site: none", "Sec-Fetch-Site: cross-site", bearer}, 403},
        {{host, "Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: none", bearer}, 200},
        {{host, bearer, bearer}, 401},
        {{host, "Authorization: bearer " + token}, 401},
        {{host, bearer + "x"}, 401},
        {{host, "Authorization: Bearer " + token.substr(1)}, 401},
        {{host, "Authorization: Bearer " + token + "\xC3\xA9"}, 401},
        {{"Host: localhost", "Authorization: Bearer wrong"}, 403},  // the Host check comes first
    };
    for (const auto& c : cases) {
        // A new connection per case, so a refusal that closes the connection cannot affect the
        // next case.
        auto reply = raw_exchange(child.port(), raw_request("GET", "/health", c.headers));
        ASSERT_TRUE(reply.has_value());
        std::string shown;
        for (const auto& h : c.headers) shown += h + " | ";
        EXPECT_EQ(reply->status, c.status) << shown;
        if (c.status == 403) {
            EXPECT_EQ(reply->body, forbidden) << shown;
        }
        if (c.status == 401) {
            EXPECT_EQ(reply->body, unauthorized) << shown;
            // Every 401 also names the Bearer scheme in WWW-Authenticate.
            EXPECT_EQ(reply->header("www-authenticate"), "Bearer") << shown;
        }
        // These two headers are expected on every reply, 200s included.
        EXPECT_EQ(reply->header("content-type"), "application/json") << shown;
        EXPECT_EQ(reply->header("cache-control"), "no-store") << shown;
    }
}

// A caller that fails the checks is refused on its head: its body is never
// waited for, whatever its size or form.
TEST(RuntimeApiAccess, RefusedOnTheHeadBeforeAnyBody) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    // A Host that fails the check, so the 403 comes before any token or length is considered.
    const std::string foreign_host = "Host: 127.0.0.1:1";
    struct Case {
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {{foreign_host, bearer, "Content-Length: 4194304"}, 403},
        {{child.host(), "Content-Length: 4194304"}, 401},
        {{foreign_host, bearer, "Transfer-Encoding: chunked"}, 403},
        {{child.host(), "Content-Length: 4194305"}, 401},
    };
    for (const auto& c : cases) {
        RawHttpConnection connection(child.port());
        ASSERT_TRUE(connection.send(raw_request("POST", "/v1/chat/completions", c.headers)));
        auto reply = connection.read_reply();
        ASSERT_TRUE(reply.has_value()) << c.headers.back();
        EXPECT_EQ(reply->status, c.status) << c.headers.back();
        // The announced body was never read, so the connection cannot carry a further request and
        // must be closed.
        EXPECT_TRUE(connection.closed_by_server()) << c.headers.back();
    }
}

TEST(RuntimeApiRoutes, MethodsAndPaths) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    // The body of every 405 reply, the same on every route.
    const std::string wrong_method = error_body("method_not_allowed", "Wrong method for this route.", 405);
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;  // checked when not empty
    } cases[] = {
        {"GET", "/health/?verbose=1", 200, R"({"error":null,"slots_idle":8,"slots_processing":0,"status":"idle"})"},
        {"GET", "/health//", 200, ""},
        {"GET", "/", 404, error_body("unknown_route", "No route .", 404)},
        {"GET", "/Health", 404, error_body("unknown_route", "No route /Health.", 404)},
        {"GET", "/v1/models/x?y", 404, error_body("unknown_route", "No route /v1/models/x.", 404)},
        {"POST", "/health", 405, wrong_method},
        {"OPTIONS", "/v1/models", 405, wrong_method},
        {"GET", "/v1/chat/completions", 405, wrong_method},
        {"GET", "/v1/completions", 405, wrong_method},
        {"DELETE", "/v1/embeddings", 405, wrong_method},
        {"OPTIONS", "/nowhere", 404, error_body("unknown_route", "No route /nowhere.", 404)},
        {"GET", "/slots", 200,
         R"({"capacity":40,"processing":0,"served":0,"slots":[],"state":"idle","tokens_generated":0,"waiting":0})"},
        {"GET", "/v1/models", 200,
         R"({"data":[{"created":0,"id":"tiny-chat","object":"model","owned_by":"quillmere"}],"object":"list"})"},
    };
    for (const auto& c : cases) {
        auto reply = raw_exchange(child.port(), raw_request(c.method, c.target, {child.host(), bearer}));
        ASSERT_TRUE(reply.has_value()) << c.method << " " << c.target;
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
        }
    }
    // A HEAD request gets the head of the refusal and no body.
    RawHttpConnection connection(child.port());
    connection.send(raw_request("HEAD", "/slots", {child.host(), bearer}));
    // HEAD is not served as GET; the reply is read without waiting for a body, since none is sent.
    auto head = connection.read_reply(std::chrono::seconds(20), /*with_body=*/false);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 405);
    // The length announced is that of the full 405 body, though no body bytes follow.
    EXPECT_EQ(head->header("content-length"), std::to_string(wrong_method.size()));
    connection.send(raw_request("GET", "/health", {child.host(), bearer}));
    // A 200 here means no body bytes were left over on the connection to spoil the next reply.
    EXPECT_EQ(connection.read_reply().value_or(RawReply{}).status, 200);

    // Without an embedding model every embeddings request is told so.
    auto reply = child.post("/v1/embeddings", R"({"input":"x","model":"qm-file-search-embedding"})");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, error_body("model_not_found",
                                     "No embedding model is on this computer. Turn on file search in Quillmere to "
                                     "download one.",
                                     404));
}

TEST(RuntimeApiRoutes, CapacityFollowsSlotsAndQueue) {
    struct Case {
        OrderedJson slots;
        OrderedJson queue;
        unsigned capacity;
        // Worked from the cases: capacity is slots plus queue, and the default queue is four times
        // the slots (8 + 32 = 40, 2 + 8 = 10). Zero slots with zero queue still gives a capacity
        // of 1, and the largest 32-bit values give 4294967295 rather than overflowing.
        unsigned slots_idle;
    } cases[] = {
        {nullptr, nullptr, 40, 8},
        {2, nullptr, 10, 2},
        {2, 0, 2, 2},
        {0, 0, 1, 0},
        {4294967295u, 4294967295u, 4294967295u, 4294967295u},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        auto config = good_config(dir);
        // A JSON null for either key behaves like the key being absent: the first case gets the
        // defaults.
        config["slots"] = c.slots;
        config["queue"] = c.queue;
        RuntimeChild child(config);
        EXPECT_EQ(body_of(child.get("/slots"))["capacity"], c.capacity) << dump_compact(config);
        EXPECT_EQ(body_of(child.get("/health"))["slots_idle"], c.slots_idle) << dump_compact(config);
    }
}

TEST(RuntimeApiRoutes, KeepAliveCarriesSeveralRequests) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    RawHttpConnection connection(child.port());
    // Error replies such as the 404 for /nowhere do not end a keep-alive connection.
    for (const char* target : {"/health", "/slots", "/nowhere", "/v1/models"}) {
        ASSERT_TRUE(connection.send(raw_request("GET", target, {child.host(), bearer})));
        auto reply = connection.read_reply();
        ASSERT_TRUE(reply.has_value()) << target;
        // A status of 0 would mean no reply was parsed.
        EXPECT_NE(reply->status, 0);
    }
    // With "Connection: close" the server answers, then closes the connection.
    ASSERT_TRUE(connection.send(raw_request("GET", "/health", {child.host(), bearer, "Connection: close"})));
    EXPECT_EQ(connection.read_reply().value_or(RawReply{}).status, 200);
    EXPECT_TRUE(connection.closed_by_server());
}

TEST(RuntimeApiCompletions, BodyLimit) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    // The largest body is read (and then found not to be JSON); one byte more is refused unread.
    auto reply = child.post("/v1/chat/completions", std::string(4194304, ' '));
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(body_of(reply)["error"]["message"].get<std::string>().starts_with("Invalid JSON body: "));
    reply = child.post("/v1/chat/completions", std::string(4194305, ' '));
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, error_body("body_too_large", "The request body is larger than 4 MB.", 413));
    // The server keeps serving.
    EXPECT_EQ(child.get("/health").status, 200);

    // A client that waits for leave to send its body gets it at once.
    RawHttpConnection connection(child.port());
    const std::string body = R"({"messages":[]})";
    // The head asks for leave with Expect: 100-continue; the 100 reply has no body, so it is read
    // without waiting for one.
    connection.send("POST /v1/chat/completions HTTP/1.1\r\n" + child.host() + "\r\n" + bearer +
                    "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(connection.read_reply(std::chrono::seconds(20), false).value_or(RawReply{}).status, 100);
    connection.send(body);
    // The body sent after the 100 is processed, and an empty messages list gives 400.
    EXPECT_EQ(connection.read_reply().value_or(RawReply{}).status, 400);
}

// Everything read for one request is bounded: the head, and each chunk line
// or trailer, by the head limit; chunk extensions count with the body
// against the body limit. Malformed heads are answered, then the connection
// ends.
TEST(RuntimeApiCompletions, WhatOneRequestMayMakeTheChildRead) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    // A request head left open, so each case can add its own headers and end the head itself.
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\n" + child.host() + "\r\n" + bearer + "\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    // 70000 bytes is more than the 64 KB head limit, but fits in the body limit.
    const std::string long_extension = ";x=" + std::string(70000, 'a');
    std::string many_extensions = chunked;
    // Each of the 80 chunks carries one byte of data and an extension of about 60000 bytes, so
    // each line fits under the head limit while the total, about 4.8 MB, passes the 4194304-byte
    // body limit.
    for (int i = 0; i < 80; ++i) many_extensions += "1;x=" + std::string(60000, 'a') + "\r\n \r\n";
    many_extensions += "0\r\n\r\n";

    const std::string too_large = error_body("body_too_large", "The request body is larger than 4 MB.", 413);
    const std::string not_http = error_body("invalid_request_error", "The request is not valid HTTP/1.1.", 400);
    const std::string head_too_large =
        error_body("headers_too_large", "The request headers are larger than 64 KB.", 431);
    // Lines inside a chunked body that are too long give 413, not 431. Any head that is ambiguous
    // or malformed gets 400: both Content-Length and Transfer-Encoding in either order, a negative
    // or 64-bit-overflowing length, a list of lengths, a coding other than chunked, or a control
    // byte in Host.
    struct Case {
        std::string name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"chunk line over the head limit", chunked + "1" + long_extension + "\r\n \r\n0\r\n\r\n", too_large},
        {"chunk extensions over the body limit", many_extensions, too_large},
        {"trailer over the head limit", chunked + "1\r\n \r\n0\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
         too_large},
        {"length and chunked", head + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n \r\n0\r\n\r\n",
         not_http},
        {"chunked and length", head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n1\r\n \r\n0\r\n\r\n",
         not_http},
        {"negative length", head + "Content-Length: -1\r\n\r\n", not_http},
        {"length beyond 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n", not_http},
        {"two different lengths", head + "Content-Length: 1, 2\r\n\r\n  ", not_http},
        {"other transfer coding", head + "Transfer-Encoding: gzip\r\n\r\n{}", not_http},
        {"control byte in Host", "GET /health HTTP/1.1\r\n" + child.host() + "\x01\r\n" + bearer + "\r\n\r\n",
         not_http},
        {"head over its limit", head + "X-Pad: " + std::string(70000, 'a') + "\r\n\r\n", head_too_large},
    };
    for (const auto& c : cases) {
        RawHttpConnection connection(child.port());
        ASSERT_TRUE(connection.send(c.request)) << c.name;
        auto reply = connection.read_reply();
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(reply->body, c.reply) << c.name;
        EXPECT_EQ(reply->header("content-type"), "application/json") << c.name;
        // Every one of these refusals also closes the connection.
        EXPECT_TRUE(connection.closed_by_server()) << c.name;
    }
    // A chunked body within the limits is read as before.
    auto reply = raw_exchange(child.port(), chunked + "2;x=y\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(body_of(*reply)["error"]["message"].get<std::string>().starts_with("Invalid JSON body: "));
}

TEST(RuntimeApiCompletions, RequestBodiesRefusedWithTheirMessages) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    const std::string hi = R"("messages":[{"role":"user","content":"hi"}])";
    // Each unsupported option, value out of range or malformed message gets 400 with its own code
    // and message. Type mismatches are reported with the JSON path of the field (for example
    // `/messages/0/content`), and role names are matched with case.
    struct Case {
        std::string target;
        std::string body;
        std::string code;
        std::string message;
    } cases[] = {
        {"/v1/chat/completions", "{" + hi + R"(,"n":2})", "invalid_request_error", "Only n=1 is supported."},
        {"/v1/chat/completions", "{" + hi + R"(,"tools":[{"type":"function"}]})", "tools_unsupported",
         "Tool calling is not supported by this local server yet. Send the request without tools."},
        {"/v1/chat/completions", "{" + hi + R"(,"response_format":{"type":"json_object"}})",
         "response_format_unsupported", "Only plain text replies are supported (response_format type text)."},
        {"/v1/chat/completions", "{" + hi + R"(,"logprobs":true})", "invalid_request_error",
         "logprobs are not supported."},
        {"/v1/chat/completions", "{" + hi + R"(,"max_tokens":0})", "invalid_request_error",
         "max_tokens must be at least 1."},
        {"/v1/chat/completions", "{" + hi + R"(,"temperature":2.5})", "invalid_request_error",
         "temperature must be between 0 and 2."},
        {"/v1/chat/completions", "{" + hi + R"(,"top_p":-0.1})", "invalid_request_error",
         "top_p must be between 0 and 1."},
        {"/v1/chat/completions", "{" + hi + R"(,"stop":["a","b","c","d","e"]})", "invalid_request_error",
         "At most 4 stop sequences."},
        {"/v1/chat/completions", R"({"messages":[]})", "invalid_request_error", "messages must not be empty."},
        {"/v1/chat/completions", R"({"messages":[{"role":"tool","content":"x"}]})", "tools_unsupported",
         "Tool messages are not supported by this local server yet."},
        {"/v1/chat/completions", R"({"messages":[{"role":"User","content":"x"}]})", "invalid_request_error",
         "Unknown message role: User"},
        {"/v1/chat/completions", R"({"messages":[{"role":"user","content":[{"text":"x"}]}]})",
         "invalid_request_error", "A message part has no type."},
        {"/v1/chat/completions", R"({"messages":[{"role":"user","content":[{"type":"image_url"}]}]})",
         "invalid_request_error", "Message parts of type image_url are not supported; send text."},
        {"/v1/chat/completions", "{" + hi + R"(,"stop":5})", "invalid_request_error",
         "Invalid JSON body: data did not match any variant of untagged enum StopField at `/stop`"},
        {"/v1/chat/completions", R"({"messages":[{"role":"user","content":5}]})", "invalid_request_error",
         "Invalid JSON body: data did not match any variant of untagged enum Content at `/messages/0/content`"},
        {"/v1/completions", R"({"prompt":null})", "invalid_request_error",
         "Invalid JSON body: data did not match any variant of untagged enum PromptField at `/prompt`"},
        {"/v1/completions", R"({"prompt":"x","echo":true})", "invalid_request_error",
         "echo and suffix are not supported."},
        {"/v1/completions", R"({"prompt":["a","b"]})", "invalid_request_error", "Send one prompt per request."},
    };
    for (const auto& c : cases) {
        auto reply = child.post(c.target, c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(reply.body, error_body(c.code, c.message, 400)) << c.body;
    }
    // Refused requests hold no place.
    EXPECT_EQ(body_of(child.get("/slots"))["waiting"], 0);
}

TEST(RuntimeApiCompletions, DeepOrMarkedBodiesAreRefusedAndTheChildServesOn) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    const std::string keys = R"("messages":[{"role":"user","content":"hi"}],"n":2)";
    // Opening brackets, then closing brackets, nested depth levels deep.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string too_deep = "Invalid JSON body: parse error: nested deeper than 512 levels";
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {R"({"x":)" + nested(100000) + "," + keys + "}", too_deep},
        {R"({"x":)" + nested(kMaxJsonDepth) + "," + keys + "}", too_deep},
        {"\xEF\xBB\xBF{" + keys + "}", "Invalid JSON body: parse error at line 1, column 1: byte order mark"},
        // Up to the limit the body is read: "n" is its first fault.
        {R"({"x":)" + nested(kMaxJsonDepth - 1) + "," + keys + "}", "Only n=1 is supported."},
    };
    for (const auto& c : cases) {
        auto reply = child.post("/v1/chat/completions", c.body);
        EXPECT_EQ(reply.status, 400) << c.message;
        EXPECT_EQ(reply.body, error_body("invalid_request_error", c.message, 400));
    }
    // After the deep bodies the child still answers.
    EXPECT_EQ(child.get("/health").status, 200);
}

TEST(RuntimeApiCompletions, ModelNameThenAdmissionThenLoad) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    // The model name must match exactly in case; this refusal happens before admission, so the
    // health check below stays idle.
    auto reply = child.post("/v1/chat/completions",
                            R"({"model":"Tiny-Chat","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, error_body("model_not_found",
                                     R"(This server runs tiny-chat, not Tiny-Chat. Use model "tiny-chat".)", 404));
    EXPECT_EQ(body_of(child.get("/health"))["status"], "idle");  // refused before admission: nothing loaded

    // This model cannot load: the admitted request gets the load failure,
    // never any text, and its place is given back.
    for (const char* target : {"/v1/chat/completions", "/v1/completions"}) {
        // The body carries both "prompt" and "messages", so the same text serves both routes.
        reply = child.post(target, R"({"model":"tiny-chat","prompt":"x","messages":[{"role":"user","content":"hi"}]})");
        EXPECT_EQ(reply.status, 503) << target;
        auto error = body_of(reply)["error"];
        EXPECT_EQ(error["code"], "engine_error");
        EXPECT_EQ(error["type"], "server_error");
        EXPECT_TRUE(error["message"].get<std::string>().starts_with("The model could not load: ")) << reply.body;
    }
    // After the failed load, /health itself answers 503 and reports the error.
    auto health = child.get("/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(body_of(health)["status"], "error");
    EXPECT_TRUE(body_of(health)["error"].is_string());
    // The place is given back once the refusal is written, which a quick
    // client can see before it happens.
    EXPECT_TRUE(testing::eventually([&] { return body_of(child.get("/slots"))["waiting"] == 0; }));
}

// The processor time the process has used so far, in clock ticks.
long processor_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last ')'
    // and the space that follows it; the state is then the first field.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    // Fields from the state on: user time is the 12th, system time the 13th.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) user = std::stol(field);
        if (i == 13) system = std::stol(field);
    }
    return user + system;
}

TEST(RuntimeHttpConnections, ConnectionsOverTheCapAreClosedAtOnce) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    std::vector<std::unique_ptr<RawHttpConnection>> open;
    // Sixty-four connections are opened and each one answered, and all are kept open.
    for (int i = 0; i < 64; ++i) {
        open.push_back(std::make_unique<RawHttpConnection>(child.port()));
        ASSERT_TRUE(open.back()->send(raw_request("GET", "/health", {child.host(), bearer})));
    }
    for (auto& connection : open) ASSERT_EQ(connection->read_reply().value_or(RawReply{}).status, 200);
    // Well within the time an idle connection is kept.
    RawHttpConnection over_the_cap(child.port());
    // With those 64 held, one more connection is closed by the server within 3 seconds, well
    // before an idle connection would time out.
    EXPECT_TRUE(over_the_cap.closed_by_server(std::chrono::seconds(3)));

    // Destroying one connection closes it; a new exchange then succeeds once the server has
    // noticed the close.
    open.pop_back();
    EXPECT_TRUE(testing::eventually([&] {
        return raw_exchange(child.port(), raw_request("GET", "/health", {child.host(), bearer})).has_value();
    }));
}

// Out of descriptors, a connection waits in the listener's queue and every
// accept fails: the loop pauses between tries instead of spinning, and the
// waiting connection is served once descriptors are free again.
TEST(RuntimeHttpConnections, AcceptFailuresPauseAndServingResumes) {
    testing::TempDir dir;
    RuntimeChild child(good_config(dir));
    // Served once before the limit, so that the types of serving have been
    // met (see settled_descriptors).
    ASSERT_EQ(child.get("/health").status, 200);
    const pid_t pid = child.process().pid();
    // A descriptor limit that leaves exactly two numbers free, counted once
    // the child has closed the first connection and holds still.
    const std::set<int> taken = testing::settled_descriptors(pid);
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    rlim_t free_numbers = 0;
    rlim_t lowest_refused = 0;
    while (free_numbers < 2) free_numbers += taken.contains(static_cast<int>(lowest_refused++)) ? 0 : 1;
    limit.rlim_cur = lowest_refused;
    // Only the soft limit of the running child is lowered; the hard limit stays as it was read.
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<std::unique_ptr<RawHttpConnection>> held;
    // These two connections use up the two free numbers.
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawHttpConnection>(child.port()));
        ASSERT_TRUE(held.back()->send(raw_request("GET", "/health", {child.host(), bearer})));
        ASSERT_EQ(held.back()->read_reply().value_or(RawReply{}).status, 200);
    }
    // This connection completes in the listener's queue, but the child cannot accept it while no
    // descriptor number is free.
    RawHttpConnection waiting(child.port());
    ASSERT_TRUE(waiting.send(raw_request("GET", "/health", {child.host(), bearer})));

    // A spinning loop would take a whole processor for the window; pausing
    // takes a few milliseconds.
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const long before = processor_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(processor_ticks(pid) - before, ticks_per_second / 5);

    // Closing the held connections frees their descriptors, so the waiting connection is accepted
    // and answered.
    held.clear();
    auto reply = waiting.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
}

// Models made hostile by one changed key pass for model files, and used to
// end the child on every run. Each is now answered with a clear error, again
// on the next request, while the child goes on serving until its input
// closes.
TEST(RuntimeChildHostileModels, AnsweredWithAnErrorWhileTheChildServesOn) {
    using Options = fixtures::TinyLlamaOptions;
    struct Case {
        const char* what;
        std::function<void(Options&)> change;
        int status;
        std::string message_start;
        std::string health;
    };
    const std::string refused_header = "The model could not load: Invalid or unsupported GGUF header.";
    // The first three changes make loading fail with the header refusal and leave the health state
    // at "error". Token texts that are all empty load, but reading the prompt fails with 400, and
    // health stays "ok".
    const Case cases[] = {
        {"1000 layers", [](Options& o) { o.stated_block_count = 1000; }, 503, refused_header, "error"},
        {"trained context 2^31", [](Options& o) { o.context_length = 2147483648u; }, 503, refused_header, "error"},
        {"a token text twice", [](Options& o) { o.token_texts = Options::TokenTexts::first_twice; }, 503,
         refused_header, "error"},
        {"every token text empty", [](Options& o) { o.token_texts = Options::TokenTexts::all_empty; }, 400,
         "Reading the prompt failed in llama.cpp: ", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        Options options;
        c.change(options);
        ASSERT_TRUE(fixtures::write_tiny_llama(dir / "tiny.gguf", options));
        RuntimeChild child(testing::runtime_config(dir / "tiny.gguf", dir.path()));
        // The second attempt shows the same answer again and that the child survived the first
        // one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto reply = child.post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})");
            EXPECT_EQ(reply.status, c.status);
            std::string message = body_of(reply)["error"]["message"];
            EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        }
        EXPECT_EQ(body_of(child.get("/health"))["status"], c.health);
        child.process().close_stdin();
        // A clean exit with code 0 after each hostile model.
        EXPECT_EQ(child.process().wait(), 0);
    }
}

// With a model that loads: a real llama.cpp model with random weights.
class RuntimeChildWithModel : public ::testing::Test {
protected:
    // Writes a model that loads, points the configuration at it, and sets 2 slots of 1024 context.
    RuntimeChildWithModel() {
        EXPECT_TRUE(fixtures::write_tiny_llama(dir_ / "tiny.gguf"));
        config_ = good_config(dir_);
        config_["modelPath"] = (dir_ / "tiny.gguf").string();
        config_["slots"] = 2;
        config_["slotCtx"] = 1024;
    }

    testing::TempDir dir_;
    OrderedJson config_;
};

TEST_F(RuntimeChildWithModel, AnswersAChatCompletion) {
    RuntimeChild child(config_);
    // Greedy decoding with a budget of 4 tokens keeps the reply short.
    auto reply = child.post("/v1/chat/completions",
                            R"({"model":"tiny-chat","messages":[{"role":"user","content":"hi"}],"max_tokens":4,)"
                            R"("temperature":0})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = body_of(reply);
    EXPECT_EQ(body["object"], "chat.completion");
    EXPECT_EQ(body["model"], "tiny-chat");
    EXPECT_TRUE(body["id"].get<std::string>().starts_with("chatcmpl-"));
    EXPECT_EQ(body["choices"][0]["message"]["role"], "assistant");
    EXPECT_TRUE(body["choices"][0]["message"]["content"].is_string());
    const auto& usage = body["usage"];
    EXPECT_GT(usage["prompt_tokens"].get<int>(), 0);
    EXPECT_LE(usage["completion_tokens"].get<int>(), 4);
    // The total is the sum of prompt and completion tokens.
    EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());

    // The scheduler frees the slot just after it sends the last reply event.
    EXPECT_TRUE(testing::eventually([&] { return body_of(child.get("/health"))["slots_idle"] == 2; }));
    // A model that has served a request reports "ok" rather than "idle".
    EXPECT_EQ(body_of(child.get("/health"))["status"], "ok");
    EXPECT_EQ(body_of(child.get("/slots"))["served"], 1);
}

TEST_F(RuntimeChildWithModel, StoppingAnswersTheJobsStillHeld) {
    RuntimeChild child(config_);
    // Greedy decoding of this model goes on until its budget is spent.
    const std::string long_job =
        R"({"messages":[{"role":"user","content":"go on"}],"max_tokens":30000,"temperature":0})";
    RawHttpConnection running(child.port());
    running.send(raw_request("POST", "/v1/chat/completions", {child.host(), bearer}, long_job));
    // Waits until the job holds a slot before stopping the child.
    ASSERT_TRUE(testing::eventually([&] { return body_of(child.get("/slots"))["processing"] == 1; }));

    // Closing standard input stops the child; the job still running is answered with 503 before
    // the process exits with 0.
    child.process().close_stdin();
    auto reply = running.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, error_body("engine_error", "The local server stopped.", 503));
    EXPECT_EQ(child.process().wait(), 0);
}

}  // namespace
}  // namespace norl
