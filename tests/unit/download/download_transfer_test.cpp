// Runs of the transfer against the loopback fake catalog, over the real
// shared client. Long waits (retries, stalls, the head deadline) pass on a
// clock that moves only when the run asks it to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <mutex>

#include "core/digest.h"
#include "download/catalog_plan.h"
#include "download/download_transfer.h"
#include "fake_catalog.h"
#include "store/store_commit.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::FakeCatalog;
using testing::FakeCatalogOptions;
using testing::FakeFault;
using testing::FakeOrigin;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// These variables are cleared before and after each test, so proxy or certificate settings of the
// machine or of an earlier test never reach the shared client.
constexpr const char* kClientVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                            "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Moves by `step` each time it is read, and by the whole pause when a run
// sleeps; `slept` counts only the pauses.
struct ManualClock {
    struct Cell {
        std::atomic<std::int64_t> ms{0};
        std::atomic<std::int64_t> slept_ms{0};
        std::atomic<std::int64_t> step_ms{0};
    };
    // The counters live in a shared Cell, so the TransferClock handed to a run keeps working
    // however it is copied.
    std::shared_ptr<Cell> cell = std::make_shared<Cell>();

    explicit ManualClock(std::chrono::milliseconds step = {}) { cell->step_ms = step.count(); }

    // Starts moving by `step` on each read from now on.
    void move_on_reads(std::chrono::milliseconds step) const { cell->step_ms = step.count(); }

    // The returned clock has three parts. Its steady time advances on each read by the step, and
    // its sleep adds the pause without any real wait. Its wall time follows the same count but
    // never moves it.
    TransferClock clock() const {
        auto c = cell;
        SteadyInstant origin = std::chrono::steady_clock::now();
        auto wall_origin = std::chrono::system_clock::now();
        // fetch_add returns the old count, so adding the step once more makes each read both
        // advance the clock and return the advanced time. With a 1 s step the reads give origin
        // plus 1 s, then plus 2 s.
        return {[c, origin] { return origin + std::chrono::milliseconds(c->ms.fetch_add(c->step_ms) + c->step_ms); },
                [c](std::chrono::milliseconds pause) {
                    c->ms += pause.count();
                    c->slept_ms += pause.count();
                },
                [c, wall_origin] { return wall_origin + std::chrono::milliseconds(c->ms.load()); }};
    }
    double slept_seconds() const { return static_cast<double>(cell->slept_ms.load()) / 1000.0; }
};

// Deterministic bytes from the fake catalog's own generator, so a download can be compared byte
// for byte with what was served.
std::string file_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = FakeCatalog::generated_byte(i);
    return bytes;
}

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kClientVariables) ::unsetenv(name);
        fs::create_directories(models);
    }
    void TearDown() override {
        for (const char* name : kClientVariables) ::unsetenv(name);
    }

    // Starts the fake service; with TLS its CA is trusted from now on.
    FakeCatalog& serve(FakeCatalogOptions options = {}) {
        // Each call replaces the previous service, with its certificates kept inside the temporary
        // folder.
        options.cert_dir = dir / "certs";
        catalog = std::make_unique<FakeCatalog>(options);
        // The 1 overwrites any earlier value; an empty CA path leaves the variable as SetUp
        // cleared it.
        if (!catalog->ca_file().empty()) ::setenv("SSL_CERT_FILE", catalog->ca_file().c_str(), 1);
        return *catalog;
    }

    // A job for the file of artifact "art" with its partial file holding the
    // first `part_bytes` bytes of `content` (none when negative).
    Job job_for(const std::string& name, const std::string& content, long part_bytes = -1) {
        // The job starts connecting, with the content's size as its total. With part_bytes -1 no
        // partial file is written and bytes_done keeps its default.
        Job job;
        job.id = "dl-art-1";
        job.program_id = job.name = "art";
        job.file_name = name;
        job.url = catalog->download_url("art", name);
        job.state = JobState::connecting;
        job.bytes_total = content.size();
        job.final_path = (models / name).string();
        job.part_path = job.final_path + ".part";
        job.created_at = job.updated_at = "2026-12-14T00:00:00Z";
        if (part_bytes >= 0) {
            write_file(job.part_path, content.substr(0, static_cast<std::size_t>(part_bytes)));
            job.bytes_done = static_cast<std::uint64_t>(part_bytes);
        }
        return job;
    }

    // Writes this one job and loads a fresh manager each time, so every table row starts from the
    // job as given. download_job then runs the transfer to its end and returns the outcome.
    TransferOutcome run(const Job& job, TransferClock clock = ManualClock().clock()) {
        write_file(dir / "downloads.json", job_list_to_text({job}));
        manager = load_download_manager(new_egress_handle(dir / "egress.jsonl"), dir / "downloads.json", models,
                                        [this](const Job& changed) {
                                            {
                                                // Every announced state is recorded under seen_mutex
                                                // before any on_change set by a test runs.
                                                std::lock_guard lock(seen_mutex);
                                                seen_states.push_back(changed.state);
                                            }
                                            if (on_change) on_change(changed);
                                        }).value();
        // A set store_root lets the run take the body from a stored blob, as the last test shows.
        manager->store_root = store_root;
        return download_job({*manager, job.id, catalog->catalog_base(), std::move(clock), started_over});
    }

    // Dereferences without checking, so the job must still exist.
    Job job_now() { return *find_job(*manager, "dl-art-1"); }
    bool state_seen(JobState state) {
        std::lock_guard lock(seen_mutex);
        return std::ranges::find(seen_states, state) != seen_states.end();
    }

    TempDir dir;
    fs::path models = dir / "models";
    std::unique_ptr<FakeCatalog> catalog;
    std::optional<DownloadManager> manager;
    std::mutex seen_mutex;
    std::vector<JobState> seen_states;
    std::function<void(const Job&)> on_change;  // called with every announced job
    std::optional<fs::path> store_root;          // the shared store, as while its release flag is on
    bool started_over = false;                   // an earlier run of the task started the file over
};

// Over plain HTTP and TLS alike, the run asks the catalog, follows its redirect to storage and
// keeps the completion token in the manager instead of sending it on.
TEST_F(TransferTest, FreshDownloadFollowsTheCatalogRedirectAndKeepsItsToken) {
    std::string content = file_bytes(3 << 20);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        serve({.catalog_tls = tls, .storage_tls = tls}).put_file("m.gguf", content);
        Job job = job_for("m.gguf", content);

        TransferOutcome outcome = run(job);

        EXPECT_EQ(outcome.end, TransferEnd::complete);
        EXPECT_EQ(read_file(job.part_path), content);
        Job after = job_now();
        // A complete run leaves the job in getting.
        EXPECT_EQ(after.state, JobState::getting);
        EXPECT_EQ(after.bytes_done, content.size());
        EXPECT_EQ(after.etag, "\"v1\"");
        EXPECT_TRUE(after.resumable);
        EXPECT_FALSE(after.fail_reason);
        EXPECT_EQ(take_completion_token(*manager, job.id), FakeCatalog::completion_token_for("art"));
        auto requests = catalog->requests();
        // Exactly two requests, the catalog and then the storage host; a fresh file asks for no
        // range.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].origin, FakeOrigin::catalog);
        EXPECT_EQ(requests[1].origin, FakeOrigin::storage);
        EXPECT_EQ(requests[1].target, "/files/m.gguf?sig=secret-signature");
        EXPECT_FALSE(requests[1].headers.contains("range"));
        EXPECT_FALSE(requests[1].headers.contains("x-quillmere-completion-token"));
        // Both requests were recorded before they left, by host alone.
        std::string egress = read_file(dir / "egress.jsonl");
        EXPECT_NE(egress.find("downloading m.gguf"), std::string::npos);
        EXPECT_EQ(egress.find("secret-signature"), std::string::npos);
        // Removing the partial file lets the TLS pass start fresh.
        fs::remove(job.part_path);
    }
}

// The published plan, fetched through the logged client, pins the storage URL, the SHA-256 of the
// served bytes and their size.
TEST_F(TransferTest, PublishedPlanPinsTheServedFile) {
    std::string content = file_bytes(4000);
    serve().put_file("m.Q4_K_M.gguf", content);
    catalog->publish_plan("org/art", "m.Q4_K_M.gguf");
    // The artifact name is sent with its slash escaped as %2F.
    auto request = logged_request(new_egress_handle(dir / "egress.jsonl"),
                                  catalog->catalog_base() + "/api/v1/artifacts/org%2Fart/download-plan",
                                  EgressKind::catalog, "");
    ASSERT_TRUE(request);
    HttpTransfer transfer = request->send();
    // 1 << 20 caps the body read at 1 MiB.
    auto reply = read_whole_reply(transfer, 1 << 20);
    ASSERT_TRUE(reply);
    auto artifact = read_catalog_artifact(reply->body);
    ASSERT_TRUE(artifact);
    auto pinned = pinned_gguf_download("org/art", std::move(*artifact));
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_EQ(pinned->url, catalog->download_url("org/art", "m.Q4_K_M.gguf"));
    EXPECT_EQ(pinned->expected_sha256, sha256_hex(content));
    EXPECT_EQ(pinned->bytes_total, content.size());
}

// 100000 of 400000 bytes are kept. The run asks for bytes=100000- only if the file still has the
// saved etag, and records that it resumed at 25 %.
TEST_F(TransferTest, InterruptedDownloadResumesWithRangeAndIfRange) {
    std::string content = file_bytes(400000);
    serve().put_file("m.gguf", content);
    Job job = job_for("m.gguf", content, 100000);
    job.state = JobState::interrupted;
    job.etag = "\"v1\"";

    EXPECT_EQ(run(job).end, TransferEnd::complete);

    EXPECT_EQ(read_file(job.part_path), content);
    auto storage = catalog->requests().back();
    EXPECT_EQ(storage.headers["range"], "bytes=100000-");
    EXPECT_EQ(storage.headers["if-range"], "\"v1\"");
    EXPECT_EQ(job_now().resumed_at_pct, 25u);
}

// The server's etag "v2" no longer matches the saved "v1". The 1000 bytes are dropped and recorded
// in cleared_bytes, the job goes to hash_resume, and the run stops with start_next set.
TEST_F(TransferTest, ChangedRemoteFileDropsThePartialFile) {
    std::string content = file_bytes(5000);
    serve().put_file("m.gguf", content, "\"v2\"");
    Job job = job_for("m.gguf", content, 1000);
    job.etag = "\"v1\"";

    TransferOutcome outcome = run(job);

    EXPECT_EQ(outcome.end, TransferEnd::stopped);
    EXPECT_TRUE(outcome.start_next);
    EXPECT_FALSE(fs::exists(job.part_path));
    Job after = job_now();
    EXPECT_EQ(after.state, JobState::hash_resume);
    EXPECT_EQ(after.cleared_bytes, 1000u);
    EXPECT_EQ(after.bytes_done, 0u);
    EXPECT_FALSE(after.etag);
}

// A 416 after a range request on 1000 bytes starts the file over and removes the part. A 416 when
// no part exists, so no range was asked, fails with the status text and leaves no part.
TEST_F(TransferTest, RangeNotSatisfiable) {
    std::string content = file_bytes(5000);
    struct Case {
        long part_bytes;
        bool scripted_416;  // the storage host answers 416 whatever was asked
        TransferEnd end;
        bool part_left;
        std::optional<std::string> fail_reason;
    };
    const Case cases[] = {
        {5000, false, TransferEnd::complete, true, std::nullopt},  // already whole: straight to the check
        {1000, true, TransferEnd::restart, false, std::nullopt},
        {-1, true, TransferEnd::stopped, false, "server answered 416"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part_bytes);
        serve().put_file("m.gguf", content);
        if (c.scripted_416) catalog->script(FakeOrigin::storage, {{FakeFault::Kind::status, 416}});
        Job job = job_for("m.gguf", content, c.part_bytes);
        job.etag = "\"v1\"";
        EXPECT_EQ(run(job).end, c.end);
        EXPECT_EQ(fs::exists(job.part_path), c.part_left);
        EXPECT_EQ(job_now().fail_reason, c.fail_reason);
        // Removing the part keeps it from leaking into the next row, which reuses the same path.
        fs::remove(job.part_path);
    }
}

// The storage host sends bytes shifted by range_shift, with the given headers. A Content-Range
// with the wrong start or total, none at all, the unsatisfied form or no total field starts the
// file over. A total of * or the unit in capitals is accepted.
TEST_F(TransferTest, APartialReplyOfOtherBytesThanAskedForStartsTheFileOver) {
    std::string content = file_bytes(5000);
    auto other_range = [](std::int64_t shift, std::string headers) {
        return FakeFault{.kind = FakeFault::Kind::wrong_range, .headers = std::move(headers), .range_shift = shift};
    };
    struct Case {
        std::string name;
        long part_bytes;
        FakeFault fault;
        TransferEnd end;
        std::optional<std::string> fail_reason;
    };
    const Case cases[] = {
        {"starts earlier", 1000, other_range(-500, "content-range: bytes 500-4499/5000\r\n"), TransferEnd::restart},
        {"starts later", 1000, other_range(500, "content-range: bytes 1500-4999/5000\r\n"), TransferEnd::restart},
        {"another size", 1000, other_range(0, "content-range: bytes 1000-4999/6000\r\n"), TransferEnd::restart},
        {"no range", 1000, other_range(0, ""), TransferEnd::restart},
        {"unsatisfied form", 1000, other_range(0, "content-range: bytes */5000\r\n"), TransferEnd::restart},
        {"unreadable", 1000, other_range(0, "content-range: bytes 1000-4999\r\n"), TransferEnd::restart},
        {"size unknown", 1000, other_range(0, "content-range: bytes 1000-4999/*\r\n"), TransferEnd::complete},
        {"unit in capitals", 1000, other_range(0, "content-range: BYTES 1000-4999/5000\r\n"), TransferEnd::complete},
        // Nothing was asked for a range: a later start cannot be started over.
        {"no range asked", -1,
         FakeFault{FakeFault::Kind::status, 206, "content-range: bytes 100-104/5000\r\n"}, TransferEnd::stopped,
         "server answered 206"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve().put_file("m.gguf", content);
        catalog->script(FakeOrigin::storage, {c.fault});
        Job job = job_for("m.gguf", content, c.part_bytes);
        job.etag = "\"v1\"";

        EXPECT_EQ(run(job).end, c.end);
        Job after = job_now();
        EXPECT_EQ(after.fail_reason, c.fail_reason);
        // Accepted rows have a shift of 0, so the finished part must equal the file.
        if (c.end == TransferEnd::complete) {
            EXPECT_EQ(read_file(job.part_path), content);
        } else if (c.end == TransferEnd::restart) {
            // Nothing of the reply was written, and the partial file is gone.
            EXPECT_FALSE(fs::exists(job.part_path));
            EXPECT_EQ(after.bytes_done, 0u);
            EXPECT_FALSE(after.resumable);
            EXPECT_FALSE(after.etag);
        } else {
            EXPECT_FALSE(fs::exists(job.part_path));
        }
        fs::remove(job.part_path);
    }
}

// started_over says an earlier run of this task already started the file over. A second reply
// asking for that instead fails the job with the status text and leaves the 1000-byte part
// untouched.
TEST_F(TransferTest, ATaskStartsTheFileOverOnceAndRefusesTheSecondReplyThatAsksForIt) {
    std::string content = file_bytes(5000);
    struct Case {
        std::string name;
        FakeFault fault;
        std::string fail_reason;
    };
    const Case cases[] = {
        {"a partial reply of other bytes",
         FakeFault{.kind = FakeFault::Kind::wrong_range, .headers = "content-range: bytes 500-4499/5000\r\n",
                   .range_shift = -500},
         "server answered 206"},
        {"416", FakeFault{FakeFault::Kind::status, 416}, "server answered 416"},
    };
    started_over = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve().put_file("m.gguf", content);
        catalog->script(FakeOrigin::storage, {c.fault});
        Job job = job_for("m.gguf", content, 1000);
        job.etag = "\"v1\"";

        EXPECT_EQ(run(job).end, TransferEnd::stopped);
        EXPECT_EQ(job_now().state, JobState::failed);
        EXPECT_EQ(job_now().fail_reason, c.fail_reason);
        EXPECT_EQ(read_file(job.part_path), content.substr(0, 1000));  // refused, like any other reply
        fs::remove(job.part_path);
    }
}

// Three bare 503s are waited out on the schedule, and a fourth fails with the host in its text. A
// Retry-After value sets the wait, within a one-second window above it. An unreadable value falls
// back to a wait of about 2 s. A value over 120 s, or a 501, fails with no sleep at all.
TEST_F(TransferTest, BusyServersAreRetriedOnTheSchedule) {
    std::string content = file_bytes(2000);
    FakeFault busy{FakeFault::Kind::status, 503};
    auto busy_for = [](std::string retry_after) {
        return FakeFault{FakeFault::Kind::status, 503, "retry-after: " + retry_after + "\r\n"};
    };
    struct Case {
        std::vector<FakeFault> faults;
        std::optional<std::string> fail_reason;  // none: the download completes
        double min_wait, max_wait;
    };
    const std::vector<Case> cases = {
        {{busy, busy, busy}, std::nullopt, 17, 20},
        {{busy, busy, busy, busy}, "server answered 503 from 127.0.0.1", 17, 20},
        {{busy_for("30")}, std::nullopt, 30, 31},
        {{busy_for(" 7 ")}, std::nullopt, 7, 8},
        {{busy_for("-5")}, std::nullopt, 2, 3},
        {{busy_for("120")}, std::nullopt, 120, 121},
        {{busy_for("121")}, "server answered 503 from 127.0.0.1; retry after 121 seconds", 0, 0},
        {{{FakeFault::Kind::status, 429}}, std::nullopt, 2, 3},
        {{{FakeFault::Kind::status, 501}}, "server answered 501", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.size());
        serve().put_file("m.gguf", content);
        catalog->script(FakeOrigin::storage, c.faults);
        // A fresh clock per row makes slept_seconds count only this row's waits.
        ManualClock clock;
        Job job = job_for("m.gguf", content);
        TransferOutcome outcome = run(job, clock.clock());
        EXPECT_EQ(outcome.end, c.fail_reason ? TransferEnd::stopped : TransferEnd::complete);
        EXPECT_EQ(job_now().fail_reason, c.fail_reason);
        EXPECT_GE(clock.slept_seconds(), c.min_wait);
        EXPECT_LE(clock.slept_seconds(), c.max_wait);
        fs::remove(job.part_path);
    }
}

// The pause is set inside the first retry sleep, so the run stops paused and keeps the retry note
// in fail_reason.
TEST_F(TransferTest, PauseDuringARetryWaitKeepsTheRetryNote) {
    std::string content = file_bytes(2000);
    serve().put_file("m.gguf", content);
    catalog->script(FakeOrigin::storage, {{FakeFault::Kind::status, 503}});
    Job job = job_for("m.gguf", content);
    ManualClock clock;
    TransferClock pausing = clock.clock();
    // Wraps the clock's own sleep, captured by value, so the wait still moves the clock after the
    // flag is set.
    pausing.sleep = [this, job, sleep = pausing.sleep](std::chrono::milliseconds pause) {
        job_control(*manager, job.id)->pause_requested = true;
        sleep(pause);
    };

    EXPECT_EQ(run(job, pausing).end, TransferEnd::stopped);

    Job after = job_now();
    EXPECT_EQ(after.state, JobState::paused);
    ASSERT_TRUE(after.fail_reason);
    EXPECT_TRUE(after.fail_reason->starts_with("HTTP 503 from 127.0.0.1; retrying in "));
    EXPECT_TRUE(after.fail_reason->ends_with(" seconds (retry 1 of 3)"));
}

// When storage refuses connections, or accepts and never answers, the run fetches through the
// catalog origin with ?via=origin. If that fallback has no file, the text names both hosts and the
// 404.
TEST_F(TransferTest, UnreachableStorageFallsBackToTheCatalogOrigin) {
    std::string content = file_bytes(70000);
    struct Case {
        bool silent;  // the storage host accepts but never answers, instead of refusing
        std::string file;
        std::optional<std::string> fail_reason;
    };
    const Case cases[] = {
        {false, "m.gguf", std::nullopt},
        {true, "m.gguf", std::nullopt},
        {false, "gone.gguf",
         "Could not reach 127.0.0.1. The fallback at 127.0.0.1 returned HTTP 404. Check your proxy or allow "
         "127.0.0.1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        serve({.storage_tls = true}).put_file("m.gguf", content);
        if (c.silent) {
            catalog->script(FakeOrigin::storage, {{FakeFault::Kind::silent}});
        } else {
            catalog->set_storage_down(true);
        }
        // The head deadline passes on the clock: each look moves it a second.
        ManualClock clock(std::chrono::seconds(1));
        Job job = job_for(c.file, content);
        TransferOutcome outcome = run(job, clock.clock());
        EXPECT_EQ(job_now().fail_reason, c.fail_reason);
        // A failing row ends here; the remaining checks hold only for a completed fallback.
        if (c.fail_reason) continue;
        EXPECT_EQ(outcome.end, TransferEnd::complete);
        EXPECT_EQ(read_file(job.part_path), content);
        EXPECT_TRUE(catalog->requests().back().target.ends_with("/m.gguf?via=origin"));
        // Only the reply that follows the catalog's own redirect has a token.
        EXPECT_FALSE(take_completion_token(*manager, job.id));
    }
}

// After the first 1000 bytes the body falls silent, and each clock read moves 3 s once getting is
// announced. The run reports stalled and then gives up as offline, keeping the 1000 bytes in the
// part and in bytes_done.
TEST_F(TransferTest, StalledBodyGoesStalledThenOffline) {
    std::string content = file_bytes(50000);
    serve().put_file("m.gguf", content);
    catalog->script(FakeOrigin::storage, {{FakeFault::Kind::stall, 0, "", 1000}});
    // Once the body has begun, each look at the clock moves it 3 s.
    ManualClock clock;
    on_change = [&](const Job& job) {
        // The step starts only when getting is announced, so reaching storage costs no clock time.
        if (job.state == JobState::getting) clock.move_on_reads(std::chrono::seconds(3));
    };

    TransferOutcome outcome = run(job_for("m.gguf", content), clock.clock());

    EXPECT_EQ(outcome.end, TransferEnd::offline);
    EXPECT_TRUE(state_seen(JobState::stalled));
    Job after = job_now();
    EXPECT_EQ(after.state, JobState::offline);
    EXPECT_EQ(after.bytes_done, 1000u);
    EXPECT_EQ(fs::file_size(after.part_path), 1000u);
}

// Releasing the stall as soon as stalled is announced lets data flow again, so the job must be
// announced getting once more and finish.
TEST_F(TransferTest, StalledBodyGoesBackToGettingWhenDataComesAgain) {
    std::string content = file_bytes(50000);
    serve().put_file("m.gguf", content);
    catalog->script(FakeOrigin::storage, {{FakeFault::Kind::stall, 0, "", 1000}});
    std::vector<JobState> after_stall;
    ManualClock clock;
    on_change = [&](const Job& job) {
        if (job.state == JobState::getting) clock.move_on_reads(std::chrono::seconds(3));
        if (job.state == JobState::stalled) catalog->release_stalls();
        // Records from the first stalled on, so after_stall starts with stalled.
        if (job.state == JobState::stalled || !after_stall.empty()) after_stall.push_back(job.state);
    };

    TransferOutcome outcome = run(job_for("m.gguf", content), clock.clock());

    EXPECT_EQ(outcome.end, TransferEnd::complete);
    ASSERT_GE(after_stall.size(), 2u);
    EXPECT_EQ(after_stall.front(), JobState::stalled);
    EXPECT_EQ(after_stall.back(), JobState::getting);
    EXPECT_EQ(job_now().bytes_done, content.size());
}

// Each clock read after getting was announced sets the pause switch, and the stalled body sends
// nothing more. The run must notice the pause with no data arriving; it stops paused and keeps the
// part.
TEST_F(TransferTest, PauseWhileTheBodyIsSilent) {
    std::string content = file_bytes(50000);
    serve().put_file("m.gguf", content);
    catalog->script(FakeOrigin::storage, {{FakeFault::Kind::stall, 0, "", 1000}});
    // A 10 ms step keeps time moving between reads.
    ManualClock clock(std::chrono::milliseconds(10));
    TransferClock pausing = clock.clock();
    pausing.now = [this, now = pausing.now] {
        if (manager && state_seen(JobState::getting)) job_control(*manager, "dl-art-1")->pause_requested = true;
        return now();
    };

    TransferOutcome outcome = run(job_for("m.gguf", content), pausing);

    EXPECT_EQ(outcome.end, TransferEnd::stopped);
    EXPECT_TRUE(outcome.start_next);
    EXPECT_EQ(job_now().state, JobState::paused);
    EXPECT_TRUE(fs::exists(job_now().part_path));
}

// The connection closes after 5000 bytes. The job fails with a text naming the host and the direct
// route, and the 5000 bytes stay both on disk and in bytes_done.
TEST_F(TransferTest, DroppedConnectionFailsAndKeepsThePartialFile) {
    std::string content = file_bytes(50000);
    serve().put_file("m.gguf", content);
    catalog->script(FakeOrigin::storage, {{FakeFault::Kind::drop, 0, "", 5000}});

    EXPECT_EQ(run(job_for("m.gguf", content)).end, TransferEnd::stopped);

    Job after = job_now();
    EXPECT_EQ(after.state, JobState::failed);
    EXPECT_EQ(after.fail_reason, "unreachable: download body at 127.0.0.1 (direct): response body interrupted");
    EXPECT_EQ(fs::file_size(after.part_path), 5000u);
    EXPECT_EQ(after.bytes_done, 5000u);
}

// Each row fails the job and leaves no partial file. The rows are a missing Location, an https
// catalog redirecting to plain http, and totals of 3001, 2999 and 2^40 + 1 against a 3000-byte
// file, each with its own text.
TEST_F(TransferTest, RefusedRepliesFailWithTheirText) {
    std::string content = file_bytes(3000);
    struct Case {
        std::string name;
        bool catalog_tls;
        std::vector<FakeFault> catalog_faults;
        std::optional<std::uint64_t> bytes_total;  // none: the file's size
        std::string fail_reason;
    };
    const std::vector<Case> cases = {
        {"no location", false, {{FakeFault::Kind::no_location}}, std::nullopt, "server answered 302"},
        {"https to plain http", true,
         {{FakeFault::Kind::status, 302, "location: http://downloads.example/m.gguf?sig=secret\r\n"}}, std::nullopt,
         "download request/redirect: redirect away from https refused"},
        {"size differs", false, {}, 3001, "The download size does not match the confirmed file."},
        {"longer than confirmed", false, {}, 2999, "download exceeds the expected or maximum size"},
        {"size unsupported", false, {}, (std::uint64_t{1} << 40) + 1, "Unsupported download size."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve({.catalog_tls = c.catalog_tls}).put_file("m.gguf", content);
        catalog->script(FakeOrigin::catalog, c.catalog_faults);
        Job job = job_for("m.gguf", content);
        if (c.bytes_total) job.bytes_total = c.bytes_total;
        EXPECT_EQ(run(job).end, TransferEnd::stopped);
        EXPECT_EQ(job_now().state, JobState::failed);
        EXPECT_EQ(job_now().fail_reason, c.fail_reason);
        EXPECT_FALSE(fs::exists(job.part_path));
    }
}

TEST_F(TransferTest, WriteErrorThatIsNotAFullDiskFailsWithTheSystemText) {
    std::string content = file_bytes(300000);
    serve().put_file("m.gguf", content);
    // A file-size limit makes the write fail with EFBIG, which is no full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // With SIGXFSZ ignored, the over-limit write returns an error instead of ending the process.
    // The old limit is restored right after the run, so later tests write freely.
    rlimit limited = before;
    limited.rlim_cur = 100000;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    TransferOutcome outcome = run(job_for("m.gguf", content));
    ::setrlimit(RLIMIT_FSIZE, &before);

    EXPECT_EQ(outcome.end, TransferEnd::stopped);
    Job after = job_now();
    EXPECT_EQ(after.state, JobState::failed);
    EXPECT_EQ(after.fail_reason, "couldn't write the file: File too large");
    // The bytes written before the limit stay counted, so bytes_done matches the part's size.
    EXPECT_EQ(after.bytes_done, fs::file_size(after.part_path));
}

// The free-space check comes first: the job goes to disk_full and the service sees no request.
TEST_F(TransferTest, NotEnoughFreeSpaceStopsBeforeAnyRequest) {
    std::string content = file_bytes(1000);
    serve().put_file("m.gguf", content);
    Job job = job_for("m.gguf", content);
    job.bytes_total = std::uint64_t{1} << 40;  // more than any test disk holds

    EXPECT_EQ(run(job).end, TransferEnd::disk_full);
    EXPECT_EQ(job_now().state, JobState::disk_full);
    EXPECT_TRUE(catalog->requests().empty());
}

// The models folder is checked before any request. A symbolic link, or a folder writable by every
// user, fails the job with a text naming the folder.
TEST_F(TransferTest, AModelsFolderItCannotUseFailsTheJobBeforeAnyRequest) {
    std::string content = file_bytes(1000);
    serve().put_file("m.gguf", content);
    fs::create_directories(dir / "elsewhere");
    struct Case {
        std::string name;
        std::function<void()> spoil;  // what becomes of the models folder
        std::string fail_reason;
    };
    const std::string prefix = "unsafe downloads directory: the models folder " + models.string();
    const std::vector<Case> cases = {
        {"a symbolic link",
         [&] {
             fs::remove_all(models);
             fs::create_directory_symlink(dir / "elsewhere", models);
         },
         prefix + " must not be a symbolic link"},
        {"writable by every user",
         [&] {
             fs::remove_all(models);
             fs::create_directories(models);
             // perms::all is 0777, writable by group and others.
             fs::permissions(models, fs::perms::all);
         },
         prefix + ": data must be owned by you and not writable by other users"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each spoil rebuilds the models folder itself, so rows do not depend on their order.
        c.spoil();
        Job job = job_for("m.gguf", content);
        EXPECT_EQ(run(job).end, TransferEnd::stopped);
        EXPECT_EQ(job_now().state, JobState::failed);
        EXPECT_EQ(job_now().fail_reason, c.fail_reason);
        EXPECT_TRUE(catalog->requests().empty());
    }
}

// A blob committed to the shared store under the content's SHA-256 fills the part in place of the
// body. The job completes with its bytes verified on disk, and no completion token is kept.
TEST_F(TransferTest, AStoredBlobOfTheDigestTakesThePlaceOfTheBody) {
    std::string content = file_bytes(5000);
    serve().put_file("m.gguf", content);
    store_root = dir / "shared-store/v1";
    write_file(dir / "earlier.gguf", content);
    commit_download_to_store({*store_root, "art", "earlier.gguf", dir / "earlier.gguf", sha256_hex(content)});

    Job job = job_for("m.gguf", content);
    job.expected_sha256 = sha256_hex(content);
    TransferOutcome outcome = run(job);

    EXPECT_EQ(outcome.end, TransferEnd::complete);
    EXPECT_EQ(read_file(job.part_path), content);
    Job after = job_now();
    EXPECT_EQ(after.bytes_done, content.size());
    EXPECT_TRUE(after.bytes_verified_on_disk);
    EXPECT_FALSE(take_completion_token(*manager, job.id));

    // Without a stored blob of its digest the job downloads as before.
    fs::remove(job.part_path);
    job.expected_sha256 = sha256_hex("another file");
    EXPECT_EQ(run(job).end, TransferEnd::complete);
    EXPECT_EQ(read_file(job.part_path), content);
    // This time the body came through the catalog's redirect, so its completion token is kept.
    EXPECT_EQ(take_completion_token(*manager, job.id), FakeCatalog::completion_token_for("art"));
}

}  // namespace
}  // namespace norl
