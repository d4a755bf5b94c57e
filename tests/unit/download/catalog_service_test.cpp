/*
 * Tests the catalog client: how the catalog origin is read from its setting, which ids are
 * accepted, how the plan URL is built, how long to wait after a busy answer, and the fetch loop
 * against a local HTTP server. The PlanFetch fixture's server answers 503 as many times as a
 * counter says, then 200. Each wait passes through a callback that the test records. The egress
 * log must hold a record before any request goes out.
 */
#include "download/catalog_service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "temp_dir.h"
#include "test_http_server.h"

namespace norl {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestHttpServer;
using testing::TestRequest;

TEST(CatalogService, TheBaseSettingTakesOnlyABareSafeOrigin) {
    // With no setting at all the built-in default base is used, and that is not an error.
    EXPECT_EQ(catalog_base_from_setting(std::nullopt), std::string(kDefaultCatalogBase));
    for (const char* accepted : {"https://catalog.example", "https://catalog.example:8443", "http://127.0.0.1:9000",
                                 "http://localhost:8080", "http://[::1]:1234"})
        EXPECT_EQ(catalog_base_from_setting(accepted), std::string(accepted)) << accepted;
    // One trailing "/" is the same origin.
    EXPECT_EQ(catalog_base_from_setting("https://catalog.example/"), "https://catalog.example");
    EXPECT_EQ(catalog_base_from_setting("http://127.0.0.1:9000/"), "http://127.0.0.1:9000");
    // One trailing slash is dropped, but two are refused. Refused forms include a path, a user
    // name, a query, a fragment, a missing scheme, another scheme, and http on a host that is not
    // loopback.
    for (const char* refused :
         {"", "/", "catalog.example", "http://catalog.example", "http://127.0.0.2:9000", "https://catalog.example//",
          "https://catalog.example/api", "https://catalog.example/api/", "https://user@catalog.example",
          "https://catalog.example?x=1", "https://catalog.example#top", "ftp://catalog.example",
          "http://127.0.0.1.nip.io"}) {
        auto base = catalog_base_from_setting(refused);
        ASSERT_FALSE(base) << refused;
        // Every refusal carries the same message, which states the whole rule rather than naming
        // the part that failed.
        EXPECT_EQ(base.error().message,
                  "NORL_CATALOG_BASE is not used, so pull_model is refused: set it to an origin such as "
                  "https://catalog.example or http://127.0.0.1:8080 (https, or http on 127.0.0.1, localhost or "
                  "[::1]; no path, query or user name).");
    }
}

// Ids may be 1 to 200 bytes long. Letters, digits, '.', '-' and '_', as in the accepted example,
// pass. A slash, colon, space, percent sign or non-ASCII byte is refused.
TEST(CatalogService, CatalogIdsAndThePlanUrl) {
    EXPECT_TRUE(is_catalog_id("Qwen2.5-0.5B_instruct"));
    EXPECT_TRUE(is_catalog_id(std::string(200, 'a')));
    for (const std::string& refused : {std::string(), std::string(201, 'a'), std::string("a/b"), std::string("a:b"),
                                       std::string("a b"), std::string("caf\xC3\xA9"), std::string("a%2F")})
        EXPECT_FALSE(is_catalog_id(refused)) << refused;
    // The id goes into the path as it is, between /api/v1/artifacts/ and /download-plan.
    EXPECT_EQ(download_plan_url("https://c.example", "qwen-1.5"),
              "https://c.example/api/v1/artifacts/qwen-1.5/download-plan");
}

// The wait is the longer of the server's delay and a floor that grows with the attempt: 2 s at
// attempt 0, 5 s at 1 and 10 s at 2. For example, attempt 1 with a body delay of 3 s waits 5 s.
// Only 429 and 500, 502, 503 and 504 are retried; 404 and 501 stop at once.
TEST(CatalogService, BusyAnswersWaitForTheLongerOfTheServerAndTheAttempt) {
    struct Case {
        int attempt;
        int status;
        std::optional<std::string> retry_after;
        std::string body;
        // nullopt means the fetch gives up rather than waiting.
        std::optional<std::chrono::milliseconds> wait;
    };
    // A server delay that is too long (45 s here) ends the fetch instead of being waited out. A
    // delay found in the body wins over the header. A body key whose value is negative, null or a
    // string is skipped, so the next key or the header decides.
    const std::vector<Case> cases = {
        {0, 503, std::nullopt, R"({"retry_after_s":4})", 4s},
        {0, 503, std::nullopt, R"({"retry_after_s":1})", 2s},
        {1, 503, std::nullopt, R"({"retry_after_s":3})", 5s},
        {0, 503, std::nullopt, R"({"retry_after_s":45})", std::nullopt},
        {0, 429, "12", "", 12s},
        {0, 503, "45", "", std::nullopt},
        {0, 503, "2.5", "not json", 2500ms},
        {2, 502, "0.2", "", 10s},
        {0, 500, "soon", "", 2s},             // an unreadable header counts as none
        {0, 504, "-3", "", 2s},
        {0, 503, "40", R"({"retryAfterSeconds":20})", 20s},  // the body comes first
        {0, 503, std::nullopt, R"({"retry_after_s":"9"})", 2s},
        // A key that holds no usable delay leaves the other key to decide.
        {0, 503, std::nullopt, R"({"retry_after_s":-1,"retryAfterSeconds":7})", 7s},
        {0, 503, std::nullopt, R"({"retry_after_s":"9","retryAfterSeconds":7})", 7s},
        {0, 503, std::nullopt, R"({"retry_after_s":null,"retryAfterSeconds":7})", 7s},
        {0, 503, "6", R"({"retry_after_s":-1,"retryAfterSeconds":-1})", 6s},
        {0, 503, std::nullopt, R"({"retry_after_s":-1,"retryAfterSeconds":45})", std::nullopt},
        {3, 503, std::nullopt, "", std::nullopt},  // the fourth answer is the last
        {0, 404, std::nullopt, "", std::nullopt},
        {0, 501, std::nullopt, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.attempt) + " " + std::to_string(c.status) + " " + c.body);
        // The header view points into the case's own string, which outlives the call.
        auto header = c.retry_after ? std::optional<std::string_view>(*c.retry_after) : std::nullopt;
        EXPECT_EQ(plan_retry_wait(c.attempt, c.status, header, c.body), c.wait);
    }
}

class PlanFetch : public ::testing::Test {
protected:
    // Proxy and certificate variables are cleared so that none set in the environment can change
    // where the request to the local server goes.
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "SSL_CERT_FILE"})
            ::unsetenv(name);
    }

    // Each call builds a fresh egress handle on the same log file. The wait callback only records,
    // so the test can compare the waits it was given.
    Result<std::string> fetch(const std::string& id) {
        return fetch_download_plan(new_egress_handle(dir_ / "egress.jsonl"), base_, id,
                                   [this](std::chrono::milliseconds wait) { waits_.push_back(wait); });
    }

    TempDir dir_;
    // The counter is used from both the test body and the server's handler, hence atomic.
    std::atomic<int> busy_answers_{0};
    TestHttpServer server_{0, [this](const TestRequest& request) {
                               // The "missing" id is checked before the counter is touched, so a
                               // 404 never uses up a busy answer.
                               if (request.target == "/api/v1/artifacts/missing/download-plan")
                                   return TestHttpServer::response(404, "{}");
                               // The post-decrement compares the old value. With 2, the first two
                               // requests get 503 and every later one gets 200, while the counter
                               // goes negative.
                               if (busy_answers_-- > 0)
                                   return TestHttpServer::response(503, R"({"retry_after_s":3})");
                               return TestHttpServer::response(200, R"({"serve":{}})");
                           }};
    // This member must stay declared below server_, because members are initialised in declaration
    // order and the port is read here.
    std::string base_ = "http://127.0.0.1:" + std::to_string(server_.port());
    std::vector<std::chrono::milliseconds> waits_;
};

// The two waits trace as max(3, 2) = 3 s at attempt 0, then max(3, 5) = 5 s at attempt 1. Three
// requests in all: two busy, one 200.
TEST_F(PlanFetch, BusyAnswersAreRetriedAfterTheirWaits) {
    busy_answers_ = 2;
    EXPECT_EQ(fetch("qwen"), R"({"serve":{}})");
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{3s, 5s}));
    ASSERT_EQ(server_.requests().size(), 3u);
    EXPECT_EQ(server_.requests()[0].target, "/api/v1/artifacts/qwen/download-plan");
    // The egress log must name the request's purpose, here "serve-check".
    EXPECT_NE(testing::read_file(dir_ / "egress.jsonl").find("serve-check"), std::string::npos);
}

// Four 503s end the fetch after four requests. There are only three waits, because none follows
// the last answer. A 404 is then tried once and not retried, bringing the total to five.
TEST_F(PlanFetch, FourBusyAnswersOrAnotherStatusEndTheFetch) {
    busy_answers_ = 4;
    EXPECT_FALSE(fetch("qwen"));
    EXPECT_EQ(server_.requests().size(), 4u);
    EXPECT_EQ(waits_.size(), 3u);
    EXPECT_FALSE(fetch("missing"));
    EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(PlanFetch, NothingIsSentWithoutItsEgressRecord) {
    // Because the log cannot be written, the fetch fails before sending anything. This shows the
    // record is written first.
    std::filesystem::create_directories(dir_ / "egress.jsonl");  // the log's name is taken by a folder
    EXPECT_FALSE(fetch("qwen"));
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace norl
