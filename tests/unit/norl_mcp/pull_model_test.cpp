/*
 * Exercises the pull_model tool against a fake catalog: each test runs pull_model_tool to
 * completion on a fresh io_context, then checks the outcome, how many download-plan requests
 * reached the fake catalog, and which download jobs exist in the host's state. SetUp clears proxy
 * and certificate variables, points NORL_CATALOG_BASE at the fake catalog and installs empty job
 * runners, so a successful pull creates a job that never transfers anything. The shared-store test
 * replaces those runners with real download runners. TearDown requires every job task to finish
 * within 10 s.
 */
#include "norl_mcp/pull_model.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "core/digest.h"
#include "core/permits.h"
#include "download/download_manager.h"
#include "download/job_runs.h"
#include "store/manifest_store.h"
#include "store/model_manifest.h"
#include "eventually.h"
#include "fake_catalog.h"
#include "shown.h"
#include "test_host.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCatalog;
using testing::FakeOrigin;

// Refusal texts are compared exactly, so any change to the tool's wording must be mirrored here:
// kNotCatalogId answers every malformed id, and kCatalogCheckFailed answers every catalog answer
// that cannot be fetched or read.
constexpr const char* kNotCatalogId = "Use a Quillmere catalog artifact id, not a URL, repo path or file path.";
constexpr const char* kCatalogCheckFailed = "Could not check the pinned catalog download. Try again later.";

class PullModel : public ::testing::Test {
protected:
    void SetUp() override {
        // Proxy and certificate variables from the surrounding environment could change how the
        // HTTP client reaches the fake catalog, so they are removed before each test.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "SSL_CERT_FILE"})
            ::unsetenv(name);
        ::setenv("NORL_CATALOG_BASE", catalog_.catalog_base().c_str(), 1);
        // Jobs are made and kept, never run: the transfer has tests of its own.
        install_job_runners(host_.state.downloads, JobRunners{});
    }
    void TearDown() override {
        ::unsetenv("NORL_CATALOG_BASE");
        // Fails the test if a job task is still running after 10 s, so no background task outlives
        // the fixture's host and temp directory, which are destroyed after TearDown.
        EXPECT_TRUE(wait_for_job_tasks(host_.state.downloads, 10s));
    }

    ToolOutcome pull(const Json& arguments) {
        // A fresh io_context per call keeps pulls independent. io.run() returns only once the
        // coroutine has finished, so get() finds the future ready and rethrows anything the tool
        // threw.
        boost::asio::io_context io;
        boost::asio::thread_pool blocking(2);
        ToolCall call{host_.state, "pull_model", arguments, testing::kClientToken, blocking.get_executor()};
        auto outcome = boost::asio::co_spawn(io, pull_model_tool(std::move(call)), boost::asio::use_future);
        io.run();
        return outcome.get();
    }
    ToolOutcome pull_id(const std::string& id) { return pull(Json{{"id", id}}); }

    // The pull's outcome, with `meanwhile` run beside it on a thread of its own.
    ToolOutcome pull_beside(const std::string& id, std::function<void()> meanwhile) {
        // The helper thread starts before the pull so the two run at once. It is joined before the
        // outcome is returned, so its changes and its assertions are complete when the test
        // checks.
        std::thread beside(std::move(meanwhile));
        ToolOutcome outcome = pull_id(id);
        beside.join();
        return outcome;
    }

    std::size_t plan_requests() {
        std::size_t count = 0;
        for (const auto& request : catalog_.requests())
            if (request.origin == FakeOrigin::catalog && request.target.ends_with("/download-plan")) ++count;
        return count;
    }

    FakeCatalog catalog_;
    testing::TempDir dir_;
    // host_ is built from dir_. This works only because dir_ is declared first and members are
    // initialised in declaration order; reordering these fields would pass an unconstructed
    // TempDir.
    McpHost host_ = testing::make_test_host(dir_);
};

TEST_F(PullModel, OnlyCatalogIdsAreTaken) {
    for (const Json& arguments :
         {Json::object(), Json{{"id", ""}}, Json{{"id", 7}}, Json{{"id", "a/b"}}, Json{{"id", "a:b"}},
          Json{{"id", "a b"}}, Json{{"id", "caf\xC3\xA9"}}, Json{{"id", "https://x.example/m.gguf"}},
          Json{{"id", std::string(201, 'a')}}}) {
        ToolOutcome outcome = pull(arguments);
        ASSERT_FALSE(outcome) << arguments.dump();
        EXPECT_EQ(outcome.error().message, kNotCatalogId);
    }
    // The ids are rejected before any network use: no plan was requested and no job exists.
    EXPECT_EQ(plan_requests(), 0u);
    EXPECT_TRUE(list_download_jobs(host_.state.downloads).empty());
}

TEST_F(PullModel, CatalogAnswersThatStartNothing) {
    // A plan saying the download is not ready yields a refusal ending in its reason codes. A ready
    // plan with no files is reported as unknown with its own code. Both an unparsable plan and an
    // id with no plan at all get the generic check failure.
    catalog_.set_plan("blocked", R"({"serve":{"downloadReady":false,"reasonCodes":["LICENSE_REVIEW"]}})");
    catalog_.set_plan("degraded", R"({"serve":{"readiness":"ready"},"files":[]})");
    catalog_.set_plan("broken", "{not json");
    catalog_.set_plan("no-digest",
                      R"({"serve":{"readiness":"ready"},"files":[{"path":"m.Q4_K_M.gguf","format":"gguf",
                          "sizeBytes":10,"downloadUrl":"https://s.example/m.gguf"}]})");
    // This plan has a well-formed 64-character digest, so its only fault is the plain http
    // download URL, which the tool does not accept as ready.
    catalog_.set_plan("plain-http",
                      R"({"serve":{"readiness":"ready"},"files":[{"path":"m.Q4_K_M.gguf","format":"gguf",
                          "sizeBytes":10,"sha256":")" + std::string(64, 'a') +
                          R"(","downloadUrl":"http://files.example/m.gguf"}]})");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"blocked", "Download is blocked. LICENSE_REVIEW"},
        {"degraded", "Download is unknown. DOWNLOAD_CHECK_UNAVAILABLE"},
        {"broken", kCatalogCheckFailed},
        {"unknown-artifact", kCatalogCheckFailed},
        {"no-digest", "No valid catalog SHA-256. Download refused."},
        {"plain-http", "No ready download URL."},
    };
    for (const auto& [id, refusal] : cases) {
        ToolOutcome outcome = pull_id(id);
        ASSERT_FALSE(outcome) << id;
        EXPECT_EQ(outcome.error().message, refusal) << id;
    }
    EXPECT_TRUE(list_download_jobs(host_.state.downloads).empty());
}

TEST_F(PullModel, AFirstPullStartsTheJobAndLaterOnesReportIt) {
    catalog_.put_file("qwen.Q4_K_M.gguf", "model bytes");
    catalog_.publish_plan("qwen-small", "qwen.Q4_K_M.gguf");
    ToolOutcome first = pull_id("qwen-small");
    ASSERT_TRUE(first) << first.error().message;
    // The job is reported as soon as it is created: state connecting, no bytes done, and
    // bytes_total 11, the size of the 11-byte "model bytes".
    EXPECT_EQ((*first)["state"], "connecting");
    EXPECT_EQ((*first)["bytes_done"], 0);
    EXPECT_EQ((*first)["bytes_total"], 11);
    EXPECT_EQ((*first)["sha256"], sha256_hex("model bytes"));
    EXPECT_EQ((*first)["model_id"], nullptr);
    EXPECT_EQ((*first)["ready"], false);
    EXPECT_EQ((*first)["instruction"],
              "Call pull_model with the same id to check progress. A model is usable only after ready and SHA-256 "
              "verification.");
    EXPECT_EQ(plan_requests(), 1u);

    // A job that waits for the network is still this pull's job.
    const std::string job_id = (*first)["job_id"];
    // Marks the job offline by hand. The second pull still reports this same job and its current
    // state, without a second plan request or a new job.
    update_job(host_.state.downloads, job_id, true, [](Job& job) { job.state = JobState::offline; });
    ToolOutcome again = pull_id("qwen-small");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["job_id"], job_id);
    EXPECT_EQ((*again)["state"], "offline");
    EXPECT_EQ(plan_requests(), 1u);
    EXPECT_EQ(list_download_jobs(host_.state.downloads).size(), 1u);
}

TEST_F(PullModel, BusyCatalogAnswersAreRetriedThenGivenUp) {
    catalog_.put_file("m.gguf", "bytes");
    catalog_.publish_plan("flaky", "m.gguf");
    // The scripted 503 with a 45 s retry-after answers the next catalog request.
    testing::FakeFault over_the_limit{.kind = testing::FakeFault::Kind::status,
                                      .status = 503,
                                      .headers = "retry-after: 45\r\n"};
    catalog_.script(FakeOrigin::catalog, {over_the_limit});
    ToolOutcome refused = pull_id("flaky");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kCatalogCheckFailed);
    EXPECT_EQ(plan_requests(), 1u);  // a server delay over 30 s is not waited for
}

// A pull re-checks its caller once it holds the lock and again once the
// catalog has answered: a client removed meanwhile gets no catalog request
// or no download.
TEST_F(PullModel, AClientRemovedWhileItsPullWaitsGetsNothingFurther) {
    catalog_.put_file("qwen.Q4_K_M.gguf", "model bytes");
    catalog_.publish_plan("qwen-small", "qwen.Q4_K_M.gguf");
    // Rewrites the clients file so that only the given id and token are approved. remove_client
    // approves another client instead, which leaves the test's token unapproved.
    auto approve_only = [&](const std::string& id, const std::string& token) {
        testing::write_file(dir_ / "norl-mcp.json", testing::clients_file(true, testing::client_entry(id, token)));
    };
    auto remove_client = [&] { approve_only("c2", "other-token-0123456"); };

    // Another tool holds the lock; the client is removed before it lets go.
    std::optional<Permits::Permit> other_tool = Permits::try_take(host_.state.run_lock);
    ASSERT_TRUE(other_tool);
    // The pull blocks on the run lock while the helper waits 200 ms, revokes the client and only
    // then releases the lock. The pull's check after taking the lock therefore sees the
    // revocation.
    ToolOutcome waited = pull_beside("qwen-small", [&] {
        std::this_thread::sleep_for(200ms);  // the pull waits for the lock meanwhile
        remove_client();
        other_tool.reset();
    });
    EXPECT_EQ(testing::shown(waited), "This client was revoked while waiting.");
    EXPECT_EQ(plan_requests(), 0u);

    // The catalog answers slowly; the client is removed before it has.
    approve_only("c1", testing::kClientToken);
    // A stall fault holds the catalog's answer until release_stalls, which keeps the pull inside
    // its catalog check.
    catalog_.script(FakeOrigin::catalog, {testing::FakeFault{.kind = testing::FakeFault::Kind::stall}});
    ToolOutcome checked = pull_beside("qwen-small", [&] {
        // Waiting until the plan request has arrived makes the revocation land during the check
        // rather than before it.
        EXPECT_TRUE(testing::eventually([&] { return plan_requests() == 1; }));
        remove_client();
        catalog_.release_stalls();
    });
    EXPECT_EQ(testing::shown(checked), "This client was revoked during the catalog check.");
    // Exactly one plan request was made, and the check after the answer stopped the pull before
    // any job was created.
    EXPECT_EQ(plan_requests(), 1u);
    EXPECT_TRUE(list_download_jobs(host_.state.downloads).empty());
}

// With the shared store on, a verified pull enters the store, and a pull of
// another artifact with the same file shares its blob.
TEST_F(PullModel, PulledFilesEnterTheSharedStoreWhileItIsOn) {
    fs::path store = dir_ / "shared-store/v1";
    // Setting store_root and installing real download runners makes these jobs actually fetch from
    // the fake catalog and finish, unlike in the other tests.
    host_.state.downloads.store_root = store;
    install_job_runners(host_.state.downloads, download_job_runners(catalog_.catalog_base()));
    catalog_.put_file("qwen.Q4_K_M.gguf", "model bytes");
    catalog_.publish_plan("qwen-small", "qwen.Q4_K_M.gguf");
    // A second artifact with a different file name but the same bytes, and therefore the same
    // digest.
    catalog_.put_file("qwen-copy.gguf", "model bytes");
    catalog_.publish_plan("qwen-copy", "qwen-copy.gguf");
    const std::string digest = sha256_hex("model bytes");

    for (const char* id : {"qwen-small", "qwen-copy"}) {
        ToolOutcome pulled = pull_id(id);
        ASSERT_TRUE(pulled) << pulled.error().message;
        ASSERT_TRUE(wait_for_job_tasks(host_.state.downloads, 60s));
        auto job = find_job(host_.state.downloads, (*pulled)["job_id"].get<std::string>());
        ASSERT_TRUE(job) << id;
        EXPECT_EQ(job->state, JobState::ready) << id;

        fs::path root = *check_store_root(store);
        // The model ref is found by the artifact id and the file's "sha256-" digest. It points at
        // a manifest that records that digest and the file's 11 bytes.
        auto ref = model_ref_from_json(testing::read_file(model_ref_path(root, id, "sha256-" + digest)));
        ASSERT_TRUE(ref) << id;
        auto manifest = read_model_manifest(root, ref->manifest_digest);
        ASSERT_TRUE(manifest) << id;
        EXPECT_EQ(manifest->files.at(0).sha256, digest);
        EXPECT_EQ(manifest->files.at(0).size_bytes, 11u);
    }
    // Blobs are filed under the first two hex characters of their digest. A single entry there
    // shows that both artifacts share one blob.
    fs::path blobs = *check_store_root(store) / "blobs/sha256" / digest.substr(0, 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(blobs), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace norl
