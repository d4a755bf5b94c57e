/*
 * Runs route_runtime_request on an io_context thread against a job channel whose receiving end the
 * test holds, so each test decides by hand how a queued job ends: an error reply, a drop with no
 * reply, a client that cancels, or a scheduler whose receiver is gone. route spawns each request
 * as a coroutine and returns a future for its reply. next_job pulls whatever the router queued.
 * After each ending, the admission counter in state_.shared must return to its earlier value. Two
 * plain tests cover how a target is trimmed to a route path and which peer addresses refuse_access
 * lets through.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "runtime_server/router.h"

namespace norl {
namespace {

namespace asio = boost::asio;

// The router in front of a scheduler stand-in that keeps the jobs it gets,
// so that the test decides how each one ends.
class RouterWithHeldJobs : public ::testing::Test {
protected:
    // Delegates so that one channel's two ends are split: the sender goes into the router's state
    // and the receiver stays with the test.
    RouterWithHeldJobs() : RouterWithHeldJobs(new_job_channel()) {}
    // RuntimeShared(0, 2) gives an admission capacity of 2 (no waiting line plus two slots), so a
    // third request is refused. The token and port here must match the Authorization and Host
    // headers in completion_request.
    explicit RouterWithHeldJobs(std::pair<JobSender, JobReceiver> channel)
        : jobs_(std::make_unique<JobReceiver>(std::move(channel.second))),
          state_{.jobs = std::move(channel.first),
                 .shared = std::make_shared<RuntimeShared>(0, 2),
                 .token = "token-of-sixteen!",
                 .model_id = "tiny",
                 .embedding_model = std::nullopt,
                 .port = 4242} {}
    // The work guard is released first so run can return once stopped; joining in the destructor
    // body keeps the runner thread from touching context_ or state_ after the members are
    // destroyed.
    ~RouterWithHeldJobs() override {
        work_.reset();
        context_.stop();
        if (runner_.joinable()) runner_.join();
    }

    // The headers carry state_'s port and token so the request passes the access checks and
    // reaches admission; the max_tokens of 3 is read back from the queued job in the first test.
    RuntimeRequest completion_request() const {
        return RuntimeRequest{.method = "POST",
                              .target = "/v1/chat/completions",
                              .headers = {{"Host", "127.0.0.1:4242"}, {"Authorization", "Bearer token-of-sixteen!"}},
                              .body = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3})"};
    }

    // The request moves into a shared_ptr that the coroutine captures, so it lives as long as the
    // coroutine does. The optional slot lets a test cancel the coroutine, and the cancellation
    // reaches the caller as an exception from the future.
    std::future<RuntimeReply> route(RuntimeRequest request, asio::cancellation_slot slot = {}) {
        auto requests = std::make_shared<RuntimeRequest>(std::move(request));
        return asio::co_spawn(
            context_,
            [this, requests]() -> asio::awaitable<RuntimeReply> {
                co_return co_await route_runtime_request(state_, *requests, context_.get_executor());
            },
            asio::bind_cancellation_slot(slot, asio::use_future));
    }

    // Blocks up to 30 seconds for the router to queue a job, then takes that job out of the
    // channel.
    GenerationJob next_job() {
        EXPECT_EQ(jobs_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                  JobReceiver::Wait::ready);
        return std::move(*jobs_->try_recv());
    }

    // The work guard keeps run from returning while no coroutine is pending, so requests may be
    // spawned after this call.
    void run() {
        runner_ = std::thread([this] { context_.run(); });
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
    std::thread runner_;
    // Held by pointer so StoppingSchedulerRefusesTheJob can destroy the receiving end while the
    // sender inside state_ stays alive.
    std::unique_ptr<JobReceiver> jobs_;
    ApiState state_;
};

// Two requests fill the capacity of 2, and the third is answered at once. Each held job then ends
// a different way, and each must give back its place.
TEST_F(RouterWithHeldJobs, AdmitsUpToCapacityAndEveryEndReleases) {
    run();
    auto first = route(completion_request());
    auto second = route(completion_request());
    GenerationJob first_job = next_job();
    GenerationJob second_job = next_job();
    // Both places stay counted while the test, not the router, holds the jobs.
    EXPECT_EQ(state_.shared->active.load(), 2u);
    EXPECT_EQ(first_job.max_tokens, 3u);
    EXPECT_EQ(std::get<std::vector<ChatMessage>>(first_job.content), (std::vector<ChatMessage>{{"user", "hi"}}));

    // Full: refused at once, nothing waits.
    state_.shared->average_job_ms = 2500;
    // With average_job_ms at 2500, the refusal is expected to carry a Retry-After of 3 seconds.
    auto busy = route(completion_request()).get();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(header_values(busy.headers, "retry-after"), std::vector<std::string_view>{"3"});
    EXPECT_NE(busy.body.find("server_busy"), std::string::npos);

    // The job is dropped right after the error is sent, which closes its reply channel; the router
    // turns the error into its status and an error body whose code and type are
    // invalid_request_error.
    first_job.reply.try_send(ReplyError{"The prompt is empty.", 400});
    { GenerationJob ended = std::move(first_job); }
    auto first_reply = first.get();
    EXPECT_EQ(first_reply.status, 400);
    EXPECT_EQ(first_reply.body,
              R"({"error":{"code":"invalid_request_error","message":"The prompt is empty.","type":"invalid_request_error"}})");

    { GenerationJob dropped = std::move(second_job); }  // no event at all
    // A reply channel that closes without any event maps to 500.
    auto second_reply = second.get();
    EXPECT_EQ(second_reply.status, 500);
    EXPECT_NE(second_reply.body.find("The model stopped without a reply."), std::string::npos);
    // Both places are free once each job has ended, whether it was answered or dropped.
    EXPECT_EQ(state_.shared->active.load(), 0u);
}

// A terminal cancel of the routed coroutine must drop its reply receiver, so the job held by the
// test reports receiver_gone and later sends fail.
TEST_F(RouterWithHeldJobs, ClientThatLeavesFreesItsPlace) {
    run();
    asio::cancellation_signal client_left;
    auto pending = route(completion_request(), client_left.slot());
    GenerationJob job = next_job();
    EXPECT_FALSE(job.reply.receiver_gone());
    // The emit is posted so it runs on the io_context thread that runs the coroutine, not at the
    // same time from the test thread.
    asio::post(context_, [&] { client_left.emit(asio::cancellation_type::terminal); });
    EXPECT_THROW(pending.get(), boost::system::system_error);
    EXPECT_TRUE(job.reply.receiver_gone());  // the scheduler sees the handler gone
    EXPECT_FALSE(job.reply.try_send(ReplyToken{"unheard"}));
    { GenerationJob released = std::move(job); }
    // The place belongs to the job, not to the handler, so it is freed only once the test drops
    // the job.
    EXPECT_EQ(state_.shared->active.load(), 0u);
}

// With the job receiver destroyed, the router cannot queue the job; it answers 503 server_stopping
// and releases the admission place at once.
TEST_F(RouterWithHeldJobs, StoppingSchedulerRefusesTheJob) {
    run();
    jobs_.reset();  // the scheduler is gone
    auto reply = route(completion_request()).get();
    EXPECT_EQ(reply.status, 503);
    EXPECT_NE(reply.body.find("server_stopping"), std::string::npos);
    EXPECT_EQ(state_.shared->active.load(), 0u);
}

// Query strings and trailing slashes are dropped, percent-encoding stays as written, an
// absolute-form target keeps only its path, and a root or query-only target becomes the empty
// path.
TEST(RoutePath, TrimmedLikeTheRouteTable) {
    struct Case {
        const char* target;
        const char* path;
    } cases[] = {
        {"/health", "/health"}, {"/health/", "/health"},     {"/health//?a=b", "/health"},
        {"/", ""},              {"?x", ""},                  {"/v1/models?", "/v1/models"},
        {"/a%2Fb/", "/a%2Fb"},  {"http://127.0.0.1:9/slots/?q", "/slots"}, {"http://127.0.0.1:9", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmed_route_path(c.target), c.path) << c.target;
}

// Only the peer changes between cases. Host and token match state, so any 403 comes from the peer
// check. The cases show that all of 127/8 passes for IPv4, while for IPv6 only ::1 passes and
// link-local fe80::1 does not.
TEST(AccessChecks, PeerMustBeLoopback) {
    ApiState state{.jobs = new_job_channel().first,
                   .shared = std::make_shared<RuntimeShared>(std::nullopt, 1),
                   .token = "token-of-sixteen!",
                   .model_id = "tiny",
                   .embedding_model = std::nullopt,
                   .port = 4242};
    RuntimeRequest request{.method = "GET",
                           .target = "/health",
                           .headers = {{"host", "127.0.0.1:4242"}, {"authorization", "Bearer token-of-sixteen!"}},
                           .body = ""};
    struct Case {
        PeerAddress peer;
        bool allowed;
    } cases[] = {
        {{false, {127, 0, 0, 1}}, true},
        {{false, {127, 9, 8, 7}}, true},
        {{false, {10, 0, 0, 1}}, false},
        {{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, true},
        {{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}}, false},  // mapped IPv4 is not ::1
        {{true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, false},
    };
    for (const auto& c : cases) {
        // An empty optional means the request may go on; otherwise it holds the reply to send.
        auto refusal = refuse_access(state, c.peer, request);
        EXPECT_EQ(!refusal.has_value(), c.allowed);
        if (refusal) {
            EXPECT_EQ(refusal->status, 403);
        }
    }
}

}  // namespace
}  // namespace norl
