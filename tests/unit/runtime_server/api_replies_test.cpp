/*
 * Tests the server's HTTP replies: OpenAI-style error bodies whose type follows the status, the
 * body size limit, the model-name check, the busy reply's retry-after header, the health and slots
 * views built from RuntimeShared, and the model list. Bodies are compared as exact compact JSON,
 * with keys in alphabetical order.
 */
#include <gtest/gtest.h>

#include "runtime_server/api_replies.h"

namespace norl {
namespace {

// Returns the header's value only when exactly one is present; otherwise it returns a "<n values>"
// text, so a missing or repeated header fails the comparison with a readable count.
std::string header(const RuntimeReply& reply, std::string_view name) {
    auto values = header_values(reply.headers, name);
    return values.size() == 1 ? std::string(values[0]) : "<" + std::to_string(values.size()) + " values>";
}

TEST(ApiReplies, ErrorBodyTypeFollowsStatus) {
    // A 404 gives type invalid_request_error, while the 500 below gives server_error.
    auto reply = openai_error_reply({"No route /x.", "unknown_route", 404});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":{"code":"unknown_route","message":"No route /x.","type":"invalid_request_error"}})");
    EXPECT_EQ(header(reply, "Content-Type"), "application/json");
    EXPECT_EQ(header(reply, "cache-control"), "no-store");

    reply = openai_error_reply({"The model stopped.", "engine_error", 500});
    EXPECT_EQ(reply.body, R"({"error":{"code":"engine_error","message":"The model stopped.","type":"server_error"}})");
    // Status codes outside 100..999 become 500: 99 and 1000 are replaced, while 999 is kept.
    EXPECT_EQ(openai_error_reply({"x", "y", 99}).status, 500);
    EXPECT_EQ(openai_error_reply({"x", "y", 1000}).status, 500);
    EXPECT_EQ(openai_error_reply({"x", "y", 999}).status, 999);
}

TEST(ApiReplies, BodyLimitAndModelName) {
    RuntimeRequest request;
    request.body = "abc";
    EXPECT_EQ(read_body_limited(request).value(), "abc");
    // A request with no body held is reported as over the limit, giving the 413 body_too_large
    // error.
    request.body.reset();
    auto too_large = read_body_limited(request);
    ASSERT_FALSE(too_large) << *too_large;
    EXPECT_EQ(too_large.error(),
              (ApiError{"The request body is larger than 4 MB.", "body_too_large", 413}));

    // No requested model, or an exact match, passes. The comparison is case- and space-sensitive,
    // so "Tiny" and " tiny" fail, and the message names both models.
    EXPECT_FALSE(check_request_model(std::nullopt, "tiny").has_value());
    EXPECT_FALSE(check_request_model("tiny", "tiny").has_value());
    EXPECT_EQ(check_request_model("Tiny", "tiny"),
              (ApiError{R"(This server runs tiny, not Tiny. Use model "tiny".)", "model_not_found", 404}));
    EXPECT_TRUE(check_request_model(" tiny", "tiny").has_value());
}

TEST(ApiReplies, BusyRetryAfterFromAverageJobTime) {
    struct Case {
        std::uint64_t average_ms;
        std::string seconds;
    } cases[] = {{0, "1"}, {1, "1"}, {1000, "1"}, {1001, "2"}, {29001, "30"}, {30000, "30"}, {600000, "30"}};
    for (const auto& c : cases) {
        // The second argument is the slot count; each case starts from a fresh shared state.
        RuntimeShared shared(std::nullopt, 1);
        shared.average_job_ms = c.average_ms;
        auto reply = server_busy_reply(shared);
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(header(reply, "retry-after"), c.seconds) << c.average_ms;
        EXPECT_EQ(reply.body, R"({"error":{"code":"server_busy","message":"Every slot is busy and the waiting line )"
                              R"(is full. Try again shortly.","type":"server_error"}})");
    }
}

TEST(ApiReplies, HealthByState) {
    RuntimeShared shared(std::nullopt, 8);
    auto reply = health_reply(shared);
    EXPECT_EQ(reply.status, 200);
    // A new state with 8 slots is idle, with all slots idle and a null error, and answers 200.
    EXPECT_EQ(reply.body, R"({"error":null,"slots_idle":8,"slots_processing":0,"status":"idle"})");

    shared.set_state(ModelState::loading);
    // Loading and error both answer 503; the error state also carries the text set before it.
    EXPECT_EQ(health_reply(shared).status, 503);

    shared.set_error_text("The file is damaged.");
    shared.set_state(ModelState::error);
    reply = health_reply(shared);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"The file is damaged.","slots_idle":8,"slots_processing":0,"status":"error"})");

    shared.set_state(ModelState::ok);
    // Idle slots are slots minus processing, floored at zero: 2 - 3 gives 0 rather than a wrapped
    // number.
    shared.slots = 2;
    shared.processing = 3;
    reply = health_reply(shared);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"error":null,"slots_idle":0,"slots_processing":3,"status":"ok"})");
}

TEST(ApiReplies, SlotsAndModels) {
    RuntimeShared shared(std::nullopt, 2);
    shared.set_state(ModelState::error);
    shared.replace_slot_list({{0, true, 12, 3}, {1, false, 0, 0}});
    shared.active = 5;
    shared.processing = 1;
    shared.served = 7;
    shared.tokens_generated = 99;
    auto reply = slots_reply(shared);
    EXPECT_EQ(reply.status, 200);
    // The slot list appears in the order given, each entry with sorted keys, and the error state
    // is reported as is with status 200.
    EXPECT_EQ(reply.body,
              R"({"capacity":10,"processing":1,"served":7,"slots":[)"
              R"({"busy":true,"generated_tokens":3,"id":0,"prompt_tokens":12},)"
              R"({"busy":false,"generated_tokens":0,"id":1,"prompt_tokens":0}],)"
              R"("state":"error","tokens_generated":99,"waiting":4})");

    // models_reply is called with no shared state, so it uses only the model names and port data
    // in ApiState.
    ApiState state{.jobs = new_job_channel().first,
                   .shared = nullptr,
                   .token = "t",
                   .model_id = "tiny",
                   .embedding_model = std::nullopt,
                   .port = 1};
    EXPECT_EQ(models_reply(state).body,
              R"({"data":[{"created":0,"id":"tiny","object":"model","owned_by":"quillmere"}],"object":"list"})");
    // Setting the embedding model appends its entry after the chat model.
    state.embedding_model = file_search_embedding_model;
    EXPECT_EQ(models_reply(state).body,
              R"({"data":[{"created":0,"id":"tiny","object":"model","owned_by":"quillmere"},)"
              R"({"created":0,"id":"qm-file-search-embedding","object":"model","owned_by":"quillmere"}],)"
              R"("object":"list"})");
}

}  // namespace
}  // namespace norl
