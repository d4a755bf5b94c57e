/*
 * Tests three hub helpers used around approval. approval_preview turns the question into the text
 * shown in the approval prompt, with invisible characters spelled out. request_key is a digest
 * that binds a request's client, tool, question and set of AIs. The recent-request log is a
 * bounded list kept newest first.
 */
#include <gtest/gtest.h>

#include "core/digest.h"
#include "norl_mcp/hub/approval_request.h"
#include "norl_mcp/hub/recent_request_log.h"

namespace norl {
namespace {

TEST(ApprovalPreview, InvisibleCharactersAreShownAsCodePoints) {
    struct Case {
        std::string question;
        std::string preview;
    };
    // Tab and newline stay as they are. A carriage return, NUL, zero-width, bidi override,
    // byte-order mark, soft hyphen, tag, variation-selector and C1 control characters become
    // [U+XXXX] with at least four hex digits, while a no-break space is left unchanged.
    const std::vector<Case> cases = {
        {"plain h\xC3\xA9llo", "plain h\xC3\xA9llo"},
        {"a\tb\nc", "a\tb\nc"},
        {"a\r\nb", "a[U+000D]\nb"},
        {std::string("nul\0end", 7), "nul[U+0000]end"},
        {"zero\xE2\x80\x8Bwidth", "zero[U+200B]width"},
        {"rtl\xE2\x80\xAEtxt", "rtl[U+202E]txt"},
        {"bom\xEF\xBB\xBF", "bom[U+FEFF]"},
        {"soft\xC2\xAD" "hyphen", "soft[U+00AD]hyphen"},
        {"tag\xF3\xA0\x81\x81", "tag[U+E0041]"},
        {"vs\xF3\xA0\x87\xAF", "vs[U+E01EF]"},
        {"\xC2\x9F\xC2\xA0", "[U+009F]\xC2\xA0"},  // a no-break space stays visible
    };
    for (const Case& c : cases) EXPECT_EQ(approval_preview(c.question), c.preview);
}

TEST(RequestKey, BindsClientToolQuestionAndTheSetOfAis) {
    std::string key = request_key("c1", "ask_my_ais", "What is 2+2?", {"local", "acct-7"});
    // The key is the SHA-256 hex of a JSON array holding client, tool, question and the sorted AI
    // ids; sorting makes the order the AIs were given irrelevant.
    EXPECT_EQ(key, sha256_hex(R"(["c1","ask_my_ais","What is 2+2?",["acct-7","local"]])"));
    EXPECT_EQ(key, request_key("c1", "ask_my_ais", "What is 2+2?", {"acct-7", "local"}));
    // c1 and c10 give different keys, so client ids are compared whole.
    EXPECT_NE(key, request_key("c10", "ask_my_ais", "What is 2+2?", {"acct-7", "local"}));
    EXPECT_NE(key, request_key("c1", "ask_compare", "What is 2+2?", {"acct-7", "local"}));
    EXPECT_NE(key, request_key("c1", "ask_my_ais", "What is 2+3?", {"acct-7", "local"}));
    EXPECT_NE(key, request_key("c1", "ask_my_ais", "What is 2+2?", {"acct-7"}));
    // Quotes inside the question cannot shift the fields.
    EXPECT_NE(request_key("a", "b\",\"c", "q", {}), request_key("a\",\"b", "c", "q", {}));
}

TEST(RecentRequestLog, KeepsTheNewestTwentyNewestFirst) {
    HubState hub;
    AiEntry local{.used_percent = std::nullopt, .id = "local", .name = "Local model (M)", .via = "Runs on this computer",
                  .provider = "local", .runs = "this computer", .metered = false};
    AiEntry claude{.used_percent = 3.0, .id = "acct-7", .name = "Claude", .via = "Claude app", .provider = "claude",
                   .runs = "cloud account", .metered = false};
    // This first entry has no AIs, and the 24 entries that follow push it out.
    log_recent_request(hub, "Agent", "ask_best", {}, "Nobody could answer");
    for (int i = 1; i <= 24; ++i)
        log_recent_request(hub, "Agent", "ask_compare", {claude, local}, std::to_string(i) + " of 2 answered");
    std::deque<RecentRequest> recent = hub.recent_requests.get();
    // 25 entries are logged and 20 kept: entries 5 through 24, newest first.
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front().status, "24 of 2 answered");
    EXPECT_EQ(recent.back().status, "5 of 2 answered");
    EXPECT_EQ(recent.front().ai_names, (std::vector<std::string>{"Claude", "Local model (M)"}));
    EXPECT_EQ(recent.front().client_name, "Agent");
    EXPECT_EQ(recent.front().tool, "ask_compare");
    // The time must exceed this fixed bound, so a zero or unset time fails the check.
    EXPECT_GT(recent.front().at, 1'700'000'000u);

    HubState fresh;
    // On a fresh hub, an entry logged with no AIs keeps an empty name list.
    log_recent_request(fresh, "Agent", "ask_best", {}, "Nobody could answer");
    EXPECT_TRUE(fresh.recent_requests.get().front().ai_names.empty());
}

}  // namespace
}  // namespace norl
