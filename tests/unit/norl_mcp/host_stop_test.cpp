/*
 * Checks the two ways the host shuts down: stop_host when input ends, and give_up_profile when
 * another process takes over the profile. Each test builds a host whose jobs file holds one job
 * per download state and whose runtime reads as running. It then reads every job back and compares
 * its state with the states expected to turn into paused. It also checks that the runtime is off
 * and whether the endpoint's closed flag was set, and the takeover case checks that the client
 * token has lost its approval.
 */
#include <gtest/gtest.h>

#include <map>

#include "download/download_job.h"
#include "norl_mcp/approved_clients.h"
#include "norl_mcp/host_setup.h"
#include "norl_mcp/takeover_watch.h"
#include "test_host.h"

namespace norl {
namespace {

using namespace testing;

// Each job's id and its state are the same string, so the result map can be looked up by state
// name; the size check in host_with_jobs expects all ten to load.
const std::vector<std::string> kStates = {"queued", "connecting", "getting", "stalled", "paused",
                                          "offline", "diskFull", "interrupted", "checking", "ready"};

// Builds one job record as JSON text with the state as both id and state. partPath is finalPath
// plus ".part", both under the temp dir's models folder.
std::string job(const TempDir& dir, const std::string& state) {
    std::string final_path = (dir / "models" / (state + ".gguf")).string();
    return R"({"id":")" + state + R"(","programId":"p","name":"n","fileName":"f","url":"https://x","state":")" + state +
           R"(","bytesDone":0,"speedBps":0,"etaWithheld":false,"resumable":true,"bytesVerifiedOnDisk":false,)"
           R"("strikes":0,"checkProgress":0,"handoff":false,"newVersion":false,"partPath":")" + final_path +
           R"(.part","finalPath":")" + final_path + R"(","createdAt":"t","updatedAt":"t"})";
}

// A host whose jobs file holds one job in each state, named after it, and
// whose local runtime reads as running.
McpHost host_with_jobs(const TempDir& dir) {
    std::string jobs;
    // Joins the records with commas and puts no comma before the first one.
    for (const std::string& state : kStates) jobs += (jobs.empty() ? "" : ",") + job(dir, state);
    write_file(dir / "downloads.json", R"({"schemaVersion":1,"jobs":[)" + jobs + "]}");
    McpHost host = make_test_host(dir);
    // If a record failed to parse, the per-state checks would silently look up missing ids, so the
    // count is checked first.
    EXPECT_EQ(list_download_jobs(host.state.downloads).size(), kStates.size());
    // Forces the runtime to running so the tests can see shutdown turn it off.
    host.state.runtime.status->with([](RuntimeStatus& status) { status.state = RuntimeState::running; });
    return host;
}

std::map<std::string, std::string> states_by_job(const McpHost& host) {
    std::map<std::string, std::string> states;
    for (const Job& job : list_download_jobs(host.state.downloads))
        states[job.id] = std::string(enum_name(job.state));
    return states;
}

// Only queued jobs change at once; the others were asked to pause and do
// so from their own tasks, of which there are none here.
TEST(HostStop, EndOfInputPausesQueuedJobsAndStopsTheRuntime) {
    TempDir dir;
    McpHost host = host_with_jobs(dir);
    stop_host(host);
    auto states = states_by_job(host);
    // For a missing id, operator[] yields an empty string, which also fails this check, so a
    // dropped job is caught.
    for (const std::string& state : kStates) EXPECT_EQ(states[state], state == "queued" ? "paused" : state) << state;
    EXPECT_EQ(host.state.runtime.status->get().state, RuntimeState::off);
    // Ending input stops the runtime but leaves the endpoint open, unlike takeover.
    EXPECT_FALSE(host.state.closed->load());
}

TEST(HostStop, TakeoverAlsoPausesOfflineAndDiskFullJobsAndClosesTheEndpoint) {
    TempDir dir;
    McpHost host = host_with_jobs(dir);
    // The watch shares the host's runtime, downloads and closed flag, so its effects show through
    // host.state.
    give_up_profile(TakeoverWatch{dir.path(), host.state.runtime, host.state.downloads, host.state.closed, std::nullopt});
    auto states = states_by_job(host);
    for (const std::string& state : kStates) {
        // Takeover also pauses offline and diskFull jobs, on top of queued ones; every other state
        // is left as it was.
        bool pauses = state == "queued" || state == "offline" || state == "diskFull";
        EXPECT_EQ(states[state], pauses ? "paused" : state) << state;
    }
    EXPECT_EQ(host.state.runtime.status->get().state, RuntimeState::off);
    EXPECT_TRUE(host.state.closed->load());
    EXPECT_FALSE(token_approved_now(host.state, kClientToken));
}

}  // namespace
}  // namespace norl
