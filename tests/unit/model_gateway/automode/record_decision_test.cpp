/*
 * Tests record_decision, which validates a DecisionRequest, writes its arm and decision rows into
 * the route ledger of a temporary directory and keeps the decision in an in-memory pending map.
 * The fixture holds that directory, a control entry for its ledger and the pending map. record()
 * hands all three to record_decision together with a generation number, and text() reopens the
 * ledger to read back one value. The cases cover the compact arm text, the decision id and
 * payload, and epochs per slot. They also cover refusals, pruning and capping of pending
 * decisions, and a slot look-up that fails before anything is written.
 */
#include "model_gateway/automode/record_decision.h"

#include <gtest/gtest.h>

#include <string>

#include "core/digest.h"
#include "core/time_text.h"
#include "model_gateway/automode/route_ledger.h"
#include "shown.h"
#include "temp_dir.h"

namespace norl {
namespace {

using testing::TempDir;

// Recent enough for the 30-day retention of decisions.
const std::uint64_t kNow = now_unix_seconds();

// A local arm with a full file identity; its 64-character slot and digest are all digits, unlike
// the 64 'A' slot and three-character digest that the refusal cases reject.
ArmIdentity local_arm() {
    return ArmIdentity{.slot = std::string(64, '5'),
                       .location = ArmLocation::local,
                       .surface = ArmSurface::local_engine,
                       .id = "qwen-tiny",
                       .file_identity = FileIdentity{.sha256 = std::string(64, '6'),
                                                     .runtime = "llama",
                                                     .runtime_version = "0.5.0",
                                                     .ctx_bucket = 8192}};
}

// A private request from client-1 at kNow; the recorded id is derived from client, time and token,
// so each distinct token gives a distinct decision.
DecisionRequest request_for(ArmIdentity arm, TaskType task = TaskType::research, std::string token = "t1") {
    return DecisionRequest{.client_id = "client-1",
                           .at = kNow,
                           .request_token = std::move(token),
                           .arm = std::move(arm),
                           .account = "local-engine",
                           .task_type = task,
                           .is_private = true};
}

// A new decision's id is random: it shows as "id".
std::string shown(const Result<std::string>& id) { return id ? "id" : testing::shown(id); }

class RecordDecision : public ::testing::Test {
protected:
    // Generation 0 is accepted by a fresh ledger's control entry, while the Refusals test shows
    // generation 1 is turned away.
    Result<std::string> record(const DecisionRequest& request, std::uint64_t generation = 0) {
        return record_decision(pending_, *control_, generation, request);
    }

    // Opens a second connection to the same ledger, steps one row and returns its first column as
    // text, or "no row" when the statement fails to prepare or yields nothing.
    std::string text(std::string_view sql) {
        auto db = open_route_ledger(dir_.path());
        auto statement = db->prepare(sql);
        return statement && *statement->step() ? statement->column_text(0) : "no row";
    }

    TempDir dir_;
    // dir_ is declared before control_, so the directory exists before control_ is built from its
    // path.
    std::shared_ptr<ControlEntry> control_ = route_ledger_control(dir_.path());
    PendingDecisions pending_;
};

// The arm text is a compact JSON array of location, surface, id, model and file identity, where an
// unset model or reset identity becomes null and identity keys are camelCase.
TEST(ArmIdentityText, ExactCompactArray) {
    ArmIdentity arm = local_arm();
    EXPECT_EQ(arm_identity_text(arm),
              R"(["local","local-engine","qwen-tiny",null,{"sha256":")" + std::string(64, '6') +
                  R"(","runtime":"llama","runtimeVersion":"0.5.0","ctxBucket":8192}])");
    arm.location = ArmLocation::cloud;
    arm.surface = ArmSurface::claude_code;
    arm.model = "big";
    arm.file_identity.reset();
    EXPECT_EQ(arm_identity_text(arm), R"(["cloud","claude-code","qwen-tiny","big",null])");
}

TEST_F(RecordDecision, WritesTheArmAndTheDecision) {
    auto id = record(request_for(local_arm()));
    ASSERT_TRUE(id) << id.error().message;
    // The id is the sha256 hex of "mcp:client-1:<kNow>:t1".
    EXPECT_EQ(*id, sha256_hex("mcp:client-1:" + std::to_string(kNow) + ":t1"));
    std::string arm_id = sha256_hex(arm_identity_text(local_arm()));
    // arm_id is the sha256 hex of the arm text, and the first arm seen in a slot gets epoch 1.
    EXPECT_EQ(text("SELECT arm_id || ' ' || epoch FROM arms"), arm_id + " 1");
    // The comparison yields 1 when the stored day equals the UTC date of kNow.
    EXPECT_EQ(text("SELECT (day = date(" + std::to_string(kNow) + ",'unixepoch')) || ' ' || task FROM decisions"),
              "1 research");
    // The payload stores only a digest of the account name; a research task sets needsWeb, and a
    // request with no stated confidence writes null.
    EXPECT_EQ(text("SELECT payload FROM decisions"),
              R"({"decisionId":")" + *id + R"(","at":)" + std::to_string(kNow) + R"(,"caller":"mcp-local","taskType":"research",)" +
                  R"("facets":{"private":true,"hasImage":false,"needsWeb":true,"needsTools":false,"hasEffects":false,)" +
                  R"("size":"m","unsure":false},"typeSource":"rules","armId":")" + arm_id +
                  R"(","epoch":1,"accountId":")" + sha256_hex("local-engine") + R"(","tier":"guess","confidence":null})");
    // The pending entry keeps a digest of the client id and the epoch the arm was given.
    ASSERT_EQ(pending_.count(*id), 1u);
    EXPECT_EQ(pending_[*id].client_digest, sha256_hex("client-1"));
    EXPECT_EQ(pending_[*id].decision.epoch, 1u);
    // The same decision again is found, not written twice.
    EXPECT_EQ(shown(record(request_for(local_arm()))), "id");
    EXPECT_EQ(text("SELECT COUNT(*) FROM decisions"), "1");
}

// Changing the context bucket from 8192 to 4096 changes the arm text and so its arm_id; the same
// slot then moves from epoch 1 to epoch 2, while repeating an identical arm keeps epoch 1.
TEST_F(RecordDecision, ANewArmInTheSlotStartsTheNextEpoch) {
    ASSERT_TRUE(record(request_for(local_arm(), TaskType::act, "a")));
    ASSERT_TRUE(record(request_for(local_arm(), TaskType::act, "b")));
    EXPECT_EQ(text("SELECT epoch FROM arms"), "1");
    ArmIdentity smaller_context = local_arm();
    smaller_context.file_identity->ctx_bucket = 4096;
    auto id = record(request_for(smaller_context, TaskType::act, "c"));
    ASSERT_TRUE(id);
    EXPECT_EQ(text("SELECT epoch FROM arms"), "2");
    EXPECT_EQ(pending_[*id].decision.epoch, 2u);
    // An act task is recorded with both needs_tools and has_effects set.
    EXPECT_TRUE(pending_[*id].decision.facets.needs_tools);
    EXPECT_TRUE(pending_[*id].decision.facets.has_effects);
}

// An id of 256 characters passes while 257 fails, and a cloud arm may drop its file identity but a
// paired one may not.
TEST_F(RecordDecision, Refusals) {
    struct Case {
        const char* expected;
        void (*change)(DecisionRequest&);
    };
    const Case cases[] = {
        {"A local arm needs an exact file identity.",
         [](DecisionRequest& r) {
             r.arm.location = ArmLocation::paired;
             r.arm.file_identity.reset();
         }},
        {"Invalid arm identity.", [](DecisionRequest& r) { r.arm.slot = std::string(64, 'A'); }},
        {"Invalid arm identity.", [](DecisionRequest& r) { r.arm.id = ""; }},
        {"Invalid arm identity.", [](DecisionRequest& r) { r.arm.id = std::string(257, 'x'); }},
        {"Invalid arm identity.", [](DecisionRequest& r) { r.arm.file_identity->sha256 = "abc"; }},
        {"id", [](DecisionRequest& r) { r.arm.id = std::string(256, 'x'); }},
        {"id",
         [](DecisionRequest& r) {
             r.arm.location = ArmLocation::cloud;
             r.arm.file_identity.reset();
         }},
    };
    int token = 0;
    for (const Case& c : cases) {
        // Each case gets its own token so that an accepted case does not collide with the decision
        // of an earlier one.
        DecisionRequest request = request_for(local_arm(), TaskType::research, "case" + std::to_string(++token));
        c.change(request);
        EXPECT_EQ(shown(record(request)), c.expected);
    }
    EXPECT_EQ(shown(record(request_for(local_arm()), 1)), "Learning changed. This evidence was not saved.");
    // Token t1 at kNow gives the same decision id as before, so changing only the account is
    // refused rather than written as a new decision.
    ASSERT_TRUE(record(request_for(local_arm())));
    DecisionRequest other_account = request_for(local_arm());
    other_account.account = "other";
    EXPECT_EQ(shown(record(other_account)), "Decision identity cannot change.");
}

// 511 recent entries plus one an hour old and one in the future: recording prunes the latter two
// and adds one, giving 512, and the next request is refused without writing a decisions row.
TEST_F(RecordDecision, PendingDecisionsArePrunedAndCapped) {
    for (std::uint64_t i = 0; i < 511; ++i) pending_["p" + std::to_string(i)] = PendingDecision{.at = kNow - i};
    pending_["old"] = PendingDecision{.at = kNow - 3600};
    pending_["future"] = PendingDecision{.at = kNow + 1};
    ASSERT_TRUE(record(request_for(local_arm(), TaskType::writing, "a")));
    EXPECT_EQ(pending_.size(), 512u);
    EXPECT_EQ(pending_.count("old") + pending_.count("future"), 0u);
    EXPECT_EQ(shown(record(request_for(local_arm(), TaskType::writing, "b"))), "Too many outstanding agent decisions.");
    EXPECT_EQ(text("SELECT COUNT(*) FROM decisions"), "1");
}

TEST_F(RecordDecision, AFailedSlotLookUpWritesNothing) {
    {
        auto db = open_route_ledger(dir_.path());
        // An arms table the look-up cannot read: its epoch column is gone.
        ASSERT_TRUE(db->exec("DROP TABLE arms; CREATE TABLE arms(slot TEXT PRIMARY KEY, arm_id TEXT NOT NULL);"));
    }
    EXPECT_EQ(shown(record(request_for(local_arm()))), "Route evidence could not be saved.");
    // The failed look-up leaves no arm row and nothing in the pending map.
    EXPECT_EQ(text("SELECT COUNT(*) FROM arms"), "0");
    EXPECT_TRUE(pending_.empty());
}

}  // namespace
}  // namespace norl
