/*
 * Tests the completion report that a catalog receives after a managed download's digest is
 * verified. completion_report_for turns a job, its completion token and its check result into a
 * POST URL and JSON body, or into nothing when any condition fails. report_download_completion
 * sends the report only once the manager holds a setting whose consent callback returns true.
 * post_completion_report refuses an origin it may not reach before writing any egress record. The
 * percent-coding helpers the URL depends on are checked last.
 */
#include <gtest/gtest.h>

#include "core/digest.h"
#include "download/completion_report.h"
#include "download/download_manager.h"
#include "eventually.h"
#include "temp_dir.h"
#include "test_http_server.h"

namespace norl {
namespace {

using testing::TempDir;
using testing::TestHttpServer;
using testing::TestRequest;

// The digest of the 7-byte text "weights", matching the job's bytes_total of 7.
const std::string kDigest = sha256_hex("weights");
// The base carries a path and a trailing slash. The report URL keeps "/base" without doubling the
// slash.
const std::string kBase = "https://catalog.example/base/";

Job verified_job() {
    Job job;
    job.id = "dl-qwen-1";
    // The artifact and file segments follow /api/downloads/ and are percent-encoded; decoded, they
    // are "org/qwen" and "models/q 4.gguf".
    job.url = "https://catalog.example/api/downloads/org%2Fqwen/models%2Fq%204.gguf";
    job.expected_sha256 = kDigest;
    job.bytes_total = 7;
    job.managed = true;
    return job;
}

// A matched check whose expected and actual digests both equal kDigest, over the same 7 bytes.
CheckResult matched() { return CheckResult{CheckVerdict::matched, kDigest, kDigest, 7, "2026-01-01T00:00:00Z"}; }

TEST(CompletionReport, PostsTheTokenDigestAndSizeUnderTheEncodedArtifactAndFile) {
    // The query on the base is dropped, as the expected URL shows.
    auto report = completion_report_for(kBase + "?q=1", verified_job(), "token-1", matched());
    ASSERT_TRUE(report);
    // The artifact's "/" stays encoded as one segment; the file's own "/"
    // is encoded too, its space as %20.
    EXPECT_EQ(report->url, "https://catalog.example/base/api/download-completions/org%2Fqwen/models%2Fq%204.gguf");
    // The body is compared as an exact string, so its key order and spacing are fixed.
    EXPECT_EQ(report->body, "{\"completionToken\":\"token-1\",\"sha256\":\"" + kDigest + "\",\"sizeBytes\":7}");
}

TEST(CompletionReport, AnyFailedConditionSuppressesIt) {
    struct Case {
        const char* why;
        std::function<void(Job&, CheckResult&, std::optional<std::string>&)> change;
    };
    // Each case breaks one condition on a job that otherwise passes. The expected digest must be
    // bare hex of full length. The size must agree with bytes_total. The URL must share the base's
    // origin and path, and must hold two non-empty segments that decode to valid UTF-8.
    const std::vector<Case> cases = {
        {"no token", [](Job&, CheckResult&, auto& token) { token.reset(); }},
        {"empty token", [](Job&, CheckResult&, auto& token) { token = ""; }},
        {"63-character digest", [](Job&, CheckResult& check, auto&) { check.actual_sha256 = kDigest.substr(1); }},
        {"mismatched", [](Job&, CheckResult& check, auto&) { check.verdict = CheckVerdict::mismatched; }},
        {"unmanaged", [](Job& job, CheckResult&, auto&) { job.managed = false; }},
        {"prefixed expected digest", [](Job& job, CheckResult&, auto&) { job.expected_sha256 = "sha256:" + kDigest; }},
        {"no bytes", [](Job& job, CheckResult& check, auto&) { check.bytes_hashed = 0, job.bytes_total.reset(); }},
        {"size differs", [](Job& job, CheckResult&, auto&) { job.bytes_total = 8; }},
        {"other origin", [](Job& job, CheckResult&, auto&) { job.url = "https://mirror.example/api/downloads/a/b"; }},
        {"other path", [](Job& job, CheckResult&, auto&) { job.url = "https://catalog.example/api/files/a/b"; }},
        {"one segment", [](Job& job, CheckResult&, auto&) { job.url = "https://catalog.example/api/downloads/a"; }},
        {"empty file", [](Job& job, CheckResult&, auto&) { job.url = "https://catalog.example/api/downloads/a/"; }},
        {"bad escape", [](Job& job, CheckResult&, auto&) { job.url = "https://catalog.example/api/downloads/a%2/b"; }},
        {"not UTF-8", [](Job& job, CheckResult&, auto&) { job.url = "https://catalog.example/api/downloads/a%FF/b"; }},
    };
    for (const Case& c : cases) {
        Job job = verified_job();
        CheckResult check = matched();
        std::optional<std::string> token = "token-1";
        c.change(job, check, token);
        EXPECT_FALSE(completion_report_for(kBase, job, token, check)) << c.why;
    }
    // The expected digest may be written in capitals.
    Job capitals = verified_job();
    // The upper-case expected digest still matches the lower-case actual one, so the comparison
    // ignores case.
    for (char& c : *capitals.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(completion_report_for(kBase, capitals, "token-1", matched()));
}

TEST(CompletionReport, SentOnlyWithASettingAndConsent) {
    TempDir dir;
    TestHttpServer catalog(0, [](const TestRequest&) { return TestHttpServer::response(204, ""); });
    const std::string base = "http://127.0.0.1:" + std::to_string(catalog.port());
    DownloadManager manager = load_download_manager(new_egress_handle(dir / "egress.jsonl"), dir / "downloads.json",
                                                    dir / "models", [](const Job&) {}).value();
    Job job = verified_job();
    // The job's origin is the local server's, so it matches the base given in the setting.
    job.url = base + "/api/downloads/qwen/q4.gguf";

    // Without a setting (as this program runs) and without consent nothing is sent.
    report_download_completion(manager, job, "token-1", matched());
    manager.shared->completion_report.set(CompletionReportSetting{base, [] { return false; }});
    report_download_completion(manager, job, "token-1", matched());

    // Only this call, with token-2, may reach the server. The single request checked below proves
    // the two earlier calls sent nothing.
    manager.shared->completion_report.set(CompletionReportSetting{base, [] { return true; }});
    report_download_completion(manager, job, "token-2", matched());
    // The test polls because the request may arrive after report_download_completion returns.
    ASSERT_TRUE(testing::eventually([&] { return !catalog.requests().empty(); }));
    const auto requests = catalog.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // This base has no path, so the target starts at /api.
    EXPECT_EQ(requests[0].target, "/api/download-completions/qwen/q4.gguf");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_NE(requests[0].body.find("\"completionToken\":\"token-2\""), std::string::npos);
}

TEST(CompletionReport, PostRefusesATargetThatMayNotBeReached) {
    TempDir dir;
    // http to a host that is not loopback is refused.
    auto posted = post_completion_report(new_egress_handle(dir / "egress.jsonl"),
                                         CompletionReport{"http://catalog.example/api/download-completions/a/b", "{}"});
    EXPECT_FALSE(posted);
    // No egress file exists afterwards, so the refusal comes before any record is written.
    EXPECT_FALSE(std::filesystem::exists(dir / "egress.jsonl"));
}

TEST(PercentCoding, SegmentsRoundTrip) {
    // Unreserved characters and !~*'() pass through. Space, slash and each UTF-8 byte of "é"
    // become upper-case %XX escapes.
    EXPECT_EQ(percent_encode_segment("a-Z_0.!~*'() /é"), "a-Z_0.!~*'()%20%2F%C3%A9");
    // Lower-case hex is accepted when decoding.
    EXPECT_EQ(percent_decode("a%2fb%C3%A9"), "a/bé");
    // A lone '%', one hex digit, or non-hex digits make the whole decode fail.
    EXPECT_EQ(percent_decode("%"), std::nullopt);
    EXPECT_EQ(percent_decode("%4"), std::nullopt);
    EXPECT_EQ(percent_decode("%zz"), std::nullopt);
    // The split happens at the first slash only, and input with no slash gives nothing.
    EXPECT_EQ(split_two_segments("a/b/c"), (std::pair<std::string, std::string>{"a", "b/c"}));
    EXPECT_EQ(split_two_segments("abc"), std::nullopt);
}

}  // namespace
}  // namespace norl
