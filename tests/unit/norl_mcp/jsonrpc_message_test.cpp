#include <gtest/gtest.h>

#include "norl_mcp/jsonrpc_message.h"

namespace norl {
namespace {

// Read and written again: compact with sorted keys, the top-level id as written.
TEST(JsonRpcMessage, TopLevelIdKeepsItsText) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {R"({"method":"a", "id": 123456789012345678901234567890})", R"({"id":123456789012345678901234567890,"method":"a"})"},
        {R"({"id":1E+2,"params":{"id":1e2,"n":2.50}})", R"({"id":1E+2,"params":{"id":100.0,"n":2.5}})"},
        {R"({"id":1e2,"id":3.50})", R"({"id":3.50})"},
        {R"({"id":1e2,"id":"s"})", R"({"id":"s"})"},
        {R"({"id":[1e2]})", R"({"id":[100.0]})"},
        {R"({"id":-12345678901234567890})", R"({"id":-12345678901234567890})"},
        {R"([1e2])", R"([100.0])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = parse_jsonrpc_message(c.text);
        ASSERT_TRUE(message);
        EXPECT_EQ(dump_jsonrpc_message(*message), c.written);
    }
    EXPECT_FALSE(parse_jsonrpc_message(R"({"id":1e2)"));
}

// A reply that replaces the id (with null for an invalid request) does not
// take the request's text.
TEST(JsonRpcMessage, TextIsUsedOnlyForAnIdHeldAsADouble) {
    auto request = parse_jsonrpc_message(R"({"id":1e2})").value();
    EXPECT_EQ(dump_jsonrpc_message(Json{{"id", nullptr}}, request.id_text), R"({"id":null})");
    EXPECT_EQ(dump_jsonrpc_message(Json{{"id", request.value["id"]}, {"a", 1}}, request.id_text), R"({"a":1,"id":1e2})");
}

}  // namespace
}  // namespace norl
