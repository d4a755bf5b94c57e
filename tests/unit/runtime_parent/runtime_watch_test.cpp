#include "runtime_parent/runtime_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "eventually.h"
#include "platform/private_files.h"

namespace norl {
namespace {

TEST(ChildLineParse, Table) {
    struct Case {
        const char* line;
        const char* kind;  // "ready", "status", "failed" or "" for skipped
    };
    const Case cases[] = {
        {R"({"event":"ready","port":11435})", "ready"},
        {R"({"port":0,"event":"ready"})", "ready"},
        {R"({"event":"ready","port":11435,"extra":true})", "ready"},
        {R"({"event":"failed","reason":"bad config"})", "failed"},
        {R"({"event":"status","live":{"state":"ok","active":1,"processing":1,"slots":8,"served":2,)"
         R"("tokensGenerated":30,"error":null}})",
         "status"},
        {R"({"event":"status","live":{"state":"idle","active":0,"processing":0,"slots":8,"served":0,)"
         R"("tokensGenerated":0}})",
         "status"},
        {"", ""},
        {"plain words", ""},
        {R"({"event":"started"})", ""},
        {R"({"event":"ready"})", ""},
        {R"({"event":"ready","port":70000})", ""},
        {R"({"event":"ready","port":"11435"})", ""},
        {R"({"event":"ready","port":1.5})", ""},
        {R"({"event":"ready","port":1,"port":2})", ""},
        {R"({"event":"ready","event":"ready","port":2})", ""},
        {R"({"event":"failed","reason":null})", ""},
        {R"({"event":"status","live":{"state":"ok"}})", ""},
        {R"({"event":"status","live":{"state":"ok","active":-1,"processing":0,"slots":8,"served":0,)"
         R"("tokensGenerated":0}})",
         ""},
        {R"({"event":"ready","port":1} {})", ""},
        {R"(["ready",1])", ""},
    };
    for (const Case& c : cases) {
        auto parsed = parse_child_line(c.line);
        std::string kind = !parsed                                   ? ""
                           : std::holds_alternative<ReadyLine>(*parsed)  ? "ready"
                           : std::holds_alternative<StatusLine>(*parsed) ? "status"
                                                                         : "failed";
        EXPECT_EQ(kind, c.kind) << c.line;
    }
    auto status = parse_child_line(cases[4].line);
    const Live& live = std::get<StatusLine>(*status).live;
    EXPECT_EQ(live, (Live{ModelState::ok, 1, 1, 8, 2, 30, std::nullopt}));
}

// Runs the watcher on a pipe that the test writes the child's lines into.
class Watcher : public ::testing::Test {
protected:
    Watcher() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        write_end_.reset(fds[1]);
        status_->with([](RuntimeStatus& s) {
            s.state = RuntimeState::starting;
            s.generation = 7;
        });
        thread_ = std::thread(watch_runtime_child, status_, UniqueFd(fds[0]), 7);
    }
    ~Watcher() override {
        write_end_.reset();
        if (thread_.joinable()) thread_.join();
    }

    void child_writes(std::string_view bytes) { ASSERT_TRUE(write_all(write_end_.get(), bytes).has_value()); }
    // The status once the watcher has made `done` true.
    RuntimeStatus once(const std::function<bool(const RuntimeStatus&)>& done) {
        RuntimeStatus now;
        if (!testing::eventually([&] { return done(now = status_->get()); })) {
            ADD_FAILURE() << "the watcher did not take the lines in";
        }
        return now;
    }
    RuntimeStatus after_end() {
        write_end_.reset();
        thread_.join();
        return status_->get();
    }

    std::shared_ptr<Guarded<RuntimeStatus>> status_ = std::make_shared<Guarded<RuntimeStatus>>();
    UniqueFd write_end_;
    std::thread thread_;
};

TEST_F(Watcher, ReadyFailedAndStatusLines) {
    child_writes(R"({"event":"failed","reason":"Port 11435 is already in use on this computer. Pick another port."})"
                 "\n");
    RuntimeStatus now = once([](const RuntimeStatus& s) { return s.state == RuntimeState::error; });
    EXPECT_EQ(now.error, "Port 11435 is already in use on this computer. Pick another port.");

    // A ready line clears the error, whatever port it reports.
    child_writes(R"({"event":"ready","port":1})" "\r\n");
    now = once([](const RuntimeStatus& s) { return s.state == RuntimeState::running; });
    EXPECT_EQ(now.error, std::nullopt);
    EXPECT_EQ(now.reported_port, 1);

    // A status line changes the live view and the error, never the state.
    child_writes(R"({"event":"status","live":{"state":"error","active":0,"processing":0,"slots":2,"served":5,)"
                 R"("tokensGenerated":9,"error":"The model failed to load."}})"
                 "\n");
    now = once([](const RuntimeStatus& s) { return s.live.served == 5; });
    EXPECT_EQ(now.live, (Live{ModelState::error, 0, 0, 2, 5, 9, "The model failed to load."}));
    EXPECT_EQ(now.error, "The model failed to load.");
    EXPECT_EQ(now.state, RuntimeState::running);

    // A null error clears the error text; the state stays.
    child_writes(R"({"event":"status","live":{"state":"idle","active":0,"processing":0,"slots":2,"served":6,)"
                 R"("tokensGenerated":9,"error":null,"more":1}})"
                 "\n");
    now = once([](const RuntimeStatus& s) { return s.live.served == 6; });
    EXPECT_EQ(now.error, std::nullopt);
    EXPECT_EQ(now.state, RuntimeState::running);

    // The end of output turns any state but "error" into the stopped error.
    now = after_end();
    EXPECT_EQ(now.state, RuntimeState::error);
    EXPECT_EQ(now.error, std::string(kRuntimeStoppedText));
}

TEST_F(Watcher, SkipsBadLinesAndAppliesTheNext) {
    child_writes("\nplain words\n{\"event\":\"started\"}\n{\"event\":\"ready\",\"port\":5,\"extra\":1}\n");
    RuntimeStatus now = once([](const RuntimeStatus& s) { return s.state == RuntimeState::running; });
    EXPECT_EQ(now.reported_port, 5);
}

// What the child wrote before its output ended, and what the watcher leaves:
// the error state, with the child's own reason when it gave one.
struct EndCase {
    const char* name;
    const char* written;
    std::optional<std::uint16_t> port;
    std::string error;
};

class WatcherAtTheEnd : public Watcher, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WatcherAtTheEnd, EndsInError) {
    const EndCase& c = GetParam();
    child_writes(c.written);
    RuntimeStatus now = after_end();
    EXPECT_EQ(now.state, RuntimeState::error);
    EXPECT_EQ(now.error, c.error);
    EXPECT_EQ(now.reported_port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatcherAtTheEnd,
    ::testing::Values(
        // A failed line keeps its reason after the end.
        EndCase{"FailedLine", R"({"event":"failed","reason":"bad config"})" "\n", std::nullopt, "bad config"},
        EndCase{"SilentChild", "", std::nullopt, std::string(kRuntimeStoppedText)},
        // A final line without its line feed is still applied.
        EndCase{"FinalLineWithoutLineFeed", R"({"event":"ready","port":9})", 9, std::string(kRuntimeStoppedText)}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(Watcher, InvalidUtf8EndsTheReading) {
    child_writes("\xff\xfe\n");
    child_writes(R"({"event":"ready","port":9})" "\n");
    thread_.join();  // ends without the pipe being closed
    RuntimeStatus now = status_->get();
    EXPECT_EQ(now.state, RuntimeState::error);
    EXPECT_EQ(now.reported_port, std::nullopt);
}

TEST_F(Watcher, StaleGenerationChangesNothingAndEnds) {
    status_->with([](RuntimeStatus& s) {
        s.generation = 8;
        s.state = RuntimeState::off;
    });
    child_writes(R"({"event":"ready","port":9})" "\n");
    thread_.join();  // the stale watcher ends at its next line
    RuntimeStatus now = status_->get();
    EXPECT_EQ(now.state, RuntimeState::off);
    EXPECT_EQ(now.reported_port, std::nullopt);
    EXPECT_EQ(now.error, std::nullopt);
}

// The sentences as the user reads them, written out in full, so that a
// changed word in a constant fails here.
TEST(RuntimeWatchTexts, AreTheFixedSentences) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {kRuntimeStoppedText, "The local server stopped unexpectedly. Turn it off and on to start it again."},
    };
    for (auto [constant, sentence] : sentences) EXPECT_EQ(constant, sentence);
}

}  // namespace
}  // namespace norl
