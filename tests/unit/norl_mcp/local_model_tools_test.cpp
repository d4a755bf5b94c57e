// The local-model core against a stand-in for the runtime child's HTTP side:
// the replies a real child cannot be made to give on purpose (bad bodies,
// blank answers, a restart in the middle of a request, no answer at all).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <future>
#include <thread>

#include "eventually.h"
#include "fake_runtime_child.h"
#include "mcp_request.h"
#include "norl_mcp/async_tasks.h"
#include "norl_mcp/local_model_tools.h"
#include "norl_mcp/mcp_http_server.h"
#include "raw_http_client.h"
#include "test_host.h"

namespace norl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::chat_reply;
using testing::FakeChild;
using testing::kClientToken;
using testing::kRuntimeToken;

// The host has a local model installed. A blocking pool runs on its own thread, kept alive by a
// work guard until the destructor.
class LocalCore : public ::testing::Test {
protected:
    LocalCore() : host_(testing::make_test_host(dir_)) {
        testing::install_local_model(host_, dir_);
        pool_thread_ = std::thread([this] { pool_.run(); });
    }
    ~LocalCore() override {
        // The guard must be dropped before the join: while it exists, `pool_.run()` never returns
        // and the join would hang.
        pool_guard_.reset();
        pool_thread_.join();
    }

    // Records in the runtime status that a child serves `served` on `port`. `ask()` asks for "m1",
    // so a different name makes the selection stale.
    void child_running(std::uint16_t port, const std::string& served = "m1") {
        testing::mark_child_running(host_, port, served);
    }

    LocalAsk ask(std::string model_id = "m1") {
        // The 7 reaches the child as `max_tokens`, and "Hi" is the one user message.
        return LocalAsk{2s, 20s, host_.state, std::move(model_id), "Hi", kClientToken, 7};
    }

    // Runs the tool on a strand of a fresh io_context, with its blocking work on the pool.
    // `io.run()` returns once the coroutine's completion handler has stored the result.
    Result<LocalAnswer> run(LocalAsk request) {
        asio::io_context io;
        std::optional<Result<LocalAnswer>> outcome;
        asio::co_spawn(asio::make_strand(io), run_local_model_tool(std::move(request), pool_.get_executor()),
                       [&](std::exception_ptr, Result<LocalAnswer> value) { outcome = value; });
        io.run();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(fail("no outcome"));
    }
    // An unexpected answer is turned into text starting "answered: ", so the failure shows what
    // came back instead of an empty error.
    std::string refusal(LocalAsk request) {
        auto outcome = run(std::move(request));
        EXPECT_FALSE(outcome.has_value());
        return outcome ? "answered: " + outcome->text : outcome.error().message;
    }

    testing::TempDir dir_;
    McpHost host_;
    asio::io_context pool_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pool_guard_{pool_.get_executor()};
    std::thread pool_thread_;
};

// The answer's text is kept byte for byte, spaces included, and the usage object is passed
// through. The body's keys are sorted with `stream` false. The run lock is free again afterwards.
TEST_F(LocalCore, SendsOneUserMessageAndReturnsTheAnswerUntrimmed) {
    FakeChild child([](int fd, const std::string&) { FakeChild::reply(fd, 200, chat_reply("  two words ")); });
    child_running(child.port());
    auto answer = run(ask());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->text, "  two words ");
    EXPECT_EQ(answer->usage, (Json{{"completion_tokens", 2}}));

    std::string request = child.request();
    EXPECT_TRUE(request.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(child.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(request.find(std::string("authorization: Bearer ") + kRuntimeToken + "\r\n"), std::string::npos);
    EXPECT_NE(request.find("content-type: application/json\r\n"), std::string::npos);
    EXPECT_TRUE(request.ends_with(
        R"({"max_tokens":7,"messages":[{"content":"Hi","role":"user"}],"model":"m1","stream":false})"))
        << request;
    EXPECT_EQ(host_.state.run_lock->available(), 1);
}

// Each case starts a fresh child. A non-200 status is named in the refusal and a body that is not
// JSON is unreadable. Blank, empty, missing or non-string content, or a top-level array, all count
// as no answer.
TEST_F(LocalCore, RepliesThatGiveNoAnswer) {
    struct Case {
        int status;
        std::string body;
        std::string refusal;
    };
    const Case cases[] = {
        {500, R"({"error":{}})", "Local inference returned HTTP 500. Check Local server in Settings."},
        {401, "", "Local inference returned HTTP 401. Check Local server in Settings."},
        {200, "not json", "Local inference returned an unreadable reply."},
        {200, chat_reply(" \n\t"), "The local model returned no answer."},
        {200, chat_reply(""), "The local model returned no answer."},
        {200, R"({"choices":[]})", "The local model returned no answer."},
        {200, R"({"choices":[{"message":{"content":7}}]})", "The local model returned no answer."},
        {200, R"([1,2])", "The local model returned no answer."},
    };
    for (const Case& c : cases) {
        FakeChild child([&](int fd, const std::string&) { FakeChild::reply(fd, c.status, c.body); });
        child_running(child.port());
        EXPECT_EQ(refusal(ask()), c.refusal) << c.body;
    }
}

TEST_F(LocalCore, RestartDuringTheRequestDiscardsTheAnswer) {
    // The handler moves the runtime's generation on before replying. The tool compares generations
    // after the reply and drops the answer.
    FakeChild child([&](int fd, const std::string&) {
        // Another run restarted the same model on the same port meanwhile.
        host_.state.runtime.status->with([](RuntimeStatus& s) { s.generation += 2; });
        FakeChild::reply(fd, 200, chat_reply("stale"));
    });
    child_running(child.port());
    EXPECT_EQ(refusal(ask()),
              "The shared local model changed during this request. No answer is attributed to the old selection.");
}

// The refusals, in order: a model served under another name, an id not installed, a token that is
// not the approved client's, a lock held past `lock_wait` (50 ms here), a port where nothing
// listens, and a missing runtime token.
TEST_F(LocalCore, RefusalsBeforeTheRequest) {
    FakeChild child([](int fd, const std::string&) { FakeChild::reply(fd, 200, chat_reply("unused")); });
    child_running(child.port(), "m2");
    EXPECT_EQ(refusal(ask()), "The shared local model changed. Select it again.");
    EXPECT_EQ(refusal(ask("gone")), "The selected model is no longer installed.");

    LocalAsk revoked = ask();
    revoked.client_token = "another-token-0123456789";
    EXPECT_EQ(refusal(revoked), "This client was revoked while waiting.");

    // Holds the only run permit; `reset` gives it back so the later cases can take the lock.
    auto held = Permits::try_take(host_.state.run_lock);
    LocalAsk busy = ask();
    busy.lock_wait = 50ms;
    EXPECT_EQ(refusal(busy), "Norl is answering another MCP request. Try again shortly.");
    held.reset();

    // Nothing listens where the status says the child serves: the key is not sent.
    child_running(testing::TestHttpServer::closed_port());
    EXPECT_EQ(refusal(ask()), "Local runtime is unavailable.");
    host_.state.runtime.settings->with([](RuntimeSettings& s) { s.token.reset(); });
    child_running(child.port());
    EXPECT_EQ(refusal(ask()), "Runtime key unavailable.");
}

// The child never replies. It waits up to 20 s for the client to close, and a read of 0 bytes
// after a readable poll means an orderly close. The 500 ms deadline abandons the run, which must
// free the lock and close its connection to the child.
TEST_F(LocalCore, AbandonedRunReleasesTheLockAndAbortsItsRequest) {
    std::promise<bool> closed_by_client;
    FakeChild child([&](int fd, const std::string&) {
        pollfd wait{fd, POLLIN, 0};
        char byte;
        bool closed = ::poll(&wait, 1, 20000) == 1 && ::read(fd, &byte, 1) == 0;
        closed_by_client.set_value(closed);
    });
    child_running(child.port());

    asio::io_context io;
    std::optional<bool> answered;
    int lock_free_after_return = -1;
    auto caller = [&]() -> asio::awaitable<void> {
        auto work = run_local_model_tool(ask(), pool_.get_executor());
        auto outcome = co_await run_with_deadline(std::move(work), 500ms);
        answered = outcome.has_value();
    };
    asio::co_spawn(asio::make_strand(io), caller(), [](std::exception_ptr) {});
    io.run();
    // Read straight after `io.run()` returns, so the permit must already be free when the
    // abandoned run ends, not at some later time.
    lock_free_after_return = host_.state.run_lock->available();
    EXPECT_EQ(answered, false);
    EXPECT_EQ(lock_free_after_return, 1);
    auto seen = closed_by_client.get_future();
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
}

// The same through the endpoint: a tool run past the handling limit is
// answered with 504 while the run lets go of the lock and its request.
TEST_F(LocalCore, EndpointAnswers504WhenTheRunOutlastsItsLimit) {
    // The same silent child, reached through the HTTP endpoint with a 500 ms handling limit. The
    // 504 carries the generic refusal body.
    std::promise<bool> closed_by_client;
    FakeChild child([&](int fd, const std::string&) {
        pollfd wait{fd, POLLIN, 0};
        char byte;
        closed_by_client.set_value(::poll(&wait, 1, 20000) == 1 && ::read(fd, &byte, 1) == 0);
    });
    child_running(child.port());
    EndpointLimits limits;
    limits.handling = 500ms;
    // Port 0 lets the system choose; the result holds the chosen port.
    auto port = start_mcp_http_server(host_, 0, limits);
    ASSERT_TRUE(port) << port.error().message;

    auto reply = testing::raw_exchange(
        *port, testing::mcp_post(kClientToken,
                                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_local_model","arguments":{"prompt":"Hi"}}})",
                                 "", *port));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 504);
    EXPECT_EQ(reply->body, R"({"error":"Request refused. Check the approved client in Norl Settings, Local server."})");
    auto seen = closed_by_client.get_future();
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
    // The endpoint runs on its own threads, so the lock's release is polled for rather than read
    // once.
    EXPECT_TRUE(testing::eventually([&] { return host_.state.run_lock->available() == 1; }));
    stop_mcp_http_server(host_);
}

}  // namespace
}  // namespace norl
