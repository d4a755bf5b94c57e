/*
 * Tests the shared HTTP client layer against a local test server. Copies of an egress handle share
 * one client, a record reaches the egress log before any request leaves, and a setup failure stays
 * in the handle. Reachability probes ask only the origin. Each test gets a fresh temp dir and a
 * server on a free port, which answers 500 at "/" and 200 with "body" elsewhere, so a probe is
 * told apart from a download by its path. The user-facing texts are pinned word for word at the
 * end.
 */
#include "net/shared_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "temp_dir.h"
#include "test_http_server.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TestHttpServer;
using testing::TestRequest;

class SharedClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Proxy and CA variables are cleared first because client setup reads them from the
        // environment, as the setup-failure test shows by breaking https_proxy. Values left over
        // from the shell could make setup fail here.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "SSL_CERT_FILE", "SSL_CERT_DIR"})
            ::unsetenv(name);
    }
    // The tests parse this file's whole content as one JSON record, so each test writes a single
    // record before reading it.
    fs::path log_path() const { return temp_ / "data" / "egress.jsonl"; }
    // A log that cannot be written: its name is taken by a folder.
    void break_log() { fs::create_directories(log_path()); }

    TempDir temp_;
    // Port 0 lets the server pick a free port. base_ is built from that port, which works only
    // because server_ is declared before base_.
    TestHttpServer server_{0, [](const TestRequest& request) {
                               return TestHttpServer::response(request.target == "/" ? 500 : 200, "body");
                           }};
    std::string base_ = "http://127.0.0.1:" + std::to_string(server_.port());
};

TEST_F(SharedClient, LoggedRequestWritesItsRecordBeforeSending) {
    EgressHandle handle = new_egress_handle(log_path());
    EgressHandle copy = handle;
    auto first = shared_http_client(handle);
    auto second = shared_http_client(copy);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->get(), second->get());  // one client per handle

    auto request = logged_request(handle, base_ + "/model.gguf", EgressKind::serve_check, "qwen-small");
    ASSERT_TRUE(request.has_value());
    // logged_request prepares the request and writes its record without contacting the server. The
    // empty request list here, with the record already on disk, shows that the record comes before
    // sending.
    EXPECT_TRUE(server_.requests().empty());
    auto record = parse_json(read_file(log_path()));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["destination"], "127.0.0.1");
    // The kind serve_check is written as "serve-check", and the label is placed in a fixed
    // sentence: "qwen-small" becomes "checking a download will work (qwen-small)".
    EXPECT_EQ((*record)["kind"], "serve-check");
    EXPECT_EQ((*record)["what"], "checking a download will work (qwen-small)");

    // A ten-second timeout bounds the send, so a stuck server fails the test instead of hanging
    // it.
    request->request.timeout = std::chrono::seconds(10);
    HttpTransfer transfer = request->send();
    auto reply = read_whole_reply(transfer, 1024);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "body");
}

TEST_F(SharedClient, NothingIsSentWithoutARecord) {
    // With the log path taken by a folder, neither call may reach the network. logged_request
    // returns kEgressNotRecordedText, probe_reachable returns false, and the server sees nothing.
    break_log();
    EgressHandle handle = new_egress_handle(log_path());
    auto request = logged_request(handle, base_ + "/x", EgressKind::download, "file.gguf");
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message, kEgressNotRecordedText);
    EXPECT_FALSE(probe_reachable(handle, base_ + "/x", EgressKind::serve_check, "reachability"));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SharedClient, SetupFailureIsKeptAndReportedWithEachRequest) {
    ::setenv("https_proxy", "ftp://broken.example", 1);
    // The handle is made while https_proxy holds a scheme the client cannot use, so its setup
    // fails. Clearing the variable and asking twice shows the stored failure is returned each time
    // rather than setup being tried again.
    EgressHandle handle = new_egress_handle(log_path());
    ::unsetenv("https_proxy");  // never retried in the same handle
    for (int i = 0; i < 2; ++i) {
        auto request = logged_request(handle, base_ + "/x", EgressKind::download, "file.gguf");
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().message, kHttpClientSetupFailedText);
    }
}

TEST_F(SharedClient, ProbeAsksTheOriginAndAnyReplyCounts) {
    EgressHandle handle = new_egress_handle(log_path());
    // The probe is given a deep path with a query, yet only "/" reaches the server. That path
    // answers 500, and the probe still returns true because any HTTP reply counts.
    EXPECT_TRUE(probe_reachable(handle, base_ + "/api/downloads/a/b?x=1", EgressKind::serve_check, "reachability"));
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/");  // the origin, answering 500
    auto record = parse_json(read_file(log_path()));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["what"], "checking a download will work (reachability)");

    // A port with nothing listening and a string that is not a URL both give false rather than an
    // error.
    std::string closed = "http://127.0.0.1:" + std::to_string(TestHttpServer::closed_port()) + "/";
    EXPECT_FALSE(probe_reachable(handle, closed, EgressKind::serve_check, "reachability"));
    EXPECT_FALSE(probe_reachable(handle, "not a url", EgressKind::serve_check, "reachability"));
}

// The sentences as the user reads them, written out in full, so that a
// changed word in a constant fails here.
TEST(NetTexts, AreTheFixedSentences) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {kHttpClientSetupFailedText, "HTTP client setup failed; check proxy and CA configuration"},
        {kEgressNotRecordedText, "Could not record the network request. Check app storage and try again."},
        {kUserAgent, "QuillmereDesktop/0.2.113"},  // built from the version
    };
    for (auto [constant, sentence] : sentences) EXPECT_EQ(constant, sentence);
}

}  // namespace
}  // namespace norl
