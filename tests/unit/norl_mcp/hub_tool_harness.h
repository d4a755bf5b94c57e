#pragma once
// A hub tool's call in a test: a host over a temporary data directory with
// one approved client, a stand-in for the desktop link, a blocking pool on a
// thread of its own and a clock that moves only when the call sleeps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_hub_link.h"
#include "norl_mcp/hub/wait_clock.h"
#include "norl_mcp/tool_dispatch.h"
#include "test_host.h"

namespace norl::testing {

class HubToolHarness : public ::testing::Test {
protected:
    HubToolHarness() : host_(make_test_host(dir_)) {
        host_.state.hub->app_link.set(bridge_);
        pool_thread_ = std::thread([this] { pool_.run(); });
    }
    ~HubToolHarness() override {
        pool_guard_.reset();
        pool_thread_.join();
    }

    // The only approved client, with one asking setting (`ask_ais` or
    // `ask_best`) when given.
    void set_client(const std::string& name, const char* setting_key, std::optional<std::string> setting) {
        Json client{{"id", "c1"}, {"name", name}, {"token", kClientToken}};
        if (setting) client[setting_key] = *setting;
        write_file(dir_ / "norl-mcp.json", dump_compact(Json{{"enabled", true}, {"clients", {client}}}));
    }

    // A clock that moves only when the call sleeps. Short sleeps are the
    // approval's polls and pass at once; `on_sleep_` plays the user between
    // two of them. Longer ones wait for a deadline, which comes at once only
    // while `deadlines_come_`, and otherwise never: the work raced against
    // it always ends first.
    WaitClock clock() {
        namespace asio = boost::asio;
        return {.now = [this] { return now_; },
                .sleep = [this](std::chrono::milliseconds duration) -> asio::awaitable<void> {
                    if (duration > std::chrono::seconds(1) && !deadlines_come_) {
                        asio::steady_timer never(co_await asio::this_coro::executor,
                                                 asio::steady_timer::time_point::max());
                        co_await never.async_wait(asio::use_awaitable);
                    }
                    now_ += duration;
                    on_sleep_();
                }};
    }

    ToolCall tool_call(std::string tool, Json arguments) {
        return ToolCall{host_.state, std::move(tool), std::move(arguments), kClientToken, pool_.get_executor()};
    }

    // Runs the tool's call to its end on a strand of its own.
    ToolOutcome run(boost::asio::awaitable<ToolOutcome> call) {
        boost::asio::io_context io;
        std::optional<ToolOutcome> outcome;
        boost::asio::co_spawn(boost::asio::make_strand(io), std::move(call),
                              [&](std::exception_ptr, ToolOutcome value) { outcome = std::move(value); });
        io.run();
        return outcome.value_or(fail("no outcome"));
    }

    // The user's decision on every request that still waits for one.
    void decide_pending(bool allowed) {
        host_.state.hub->pending_approvals.with([&](std::vector<PendingApproval>& pending) {
            for (PendingApproval& entry : pending)
                if (!entry.decision) entry.decision = ApprovalDecision{allowed, now_};
        });
    }

    // The statuses of the recent-request log, newest first.
    std::vector<std::string> log_statuses() {
        std::vector<std::string> statuses;
        for (const RecentRequest& entry : host_.state.hub->recent_requests.get()) statuses.push_back(entry.status);
        return statuses;
    }

    TempDir dir_;
    McpHost host_;
    std::shared_ptr<FakeHubLink> bridge_ = std::make_shared<FakeHubLink>();
    MonotonicInstant now_ = std::chrono::steady_clock::now();
    std::function<void()> on_sleep_ = [] {};
    bool deadlines_come_ = false;
    boost::asio::io_context pool_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> pool_guard_{
        pool_.get_executor()};
    std::thread pool_thread_;
};

}  // namespace norl::testing
