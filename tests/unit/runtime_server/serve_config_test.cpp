/*
 * Tests parse_serve_config, which reads one line of JSON into a server configuration or returns an
 * error whose message is checked word for word. An object is read by key name and an array by
 * position, with eleven elements in the key order of the first test. Unknown keys are skipped, but
 * their values still count toward kMaxJsonDepth. The refusals cover each field's range and type,
 * with a JSON pointer to the field. They also cover duplicate and missing fields, text after the
 * value, a wrong array length, null, empty input, a leading byte order mark and nesting that is
 * too deep.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "runtime_server/serve_config.h"

namespace norl {
namespace {

TEST(ServeConfig, ReadsEveryKey) {
    // The input has spaces around the object and a trailing newline, and both are accepted.
    // idleSecs is 2^64-1, the largest u64, so idle_secs holds the full unsigned 64-bit range.
    auto config = parse_serve_config(
        R"( {"port":8081,"token":"t","modelPath":"/m.gguf","modelSha256":"ab","modelId":"id","embedPath":"/e.gguf",)"
        R"("slots":2,"queue":0,"slotCtx":4096,"idleSecs":18446744073709551615,"dataDir":"/d"} )"
        "\n");
    // gtest builds the streamed message only when the assertion fails, so error() is called only
    // when there is no value.
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->port, 8081);
    EXPECT_EQ(config->token, "t");
    EXPECT_EQ(config->model_path, "/m.gguf");
    EXPECT_EQ(config->model_sha256, "ab");
    EXPECT_EQ(config->model_id, "id");
    EXPECT_EQ(config->embed_path, "/e.gguf");
    EXPECT_EQ(config->slots, 2u);
    EXPECT_EQ(config->queue, 0u);
    EXPECT_EQ(config->slot_ctx, 4096u);
    EXPECT_EQ(config->idle_secs, 18446744073709551615ull);
    EXPECT_EQ(config->data_dir, "/d");
}

// Keys may come in any order, and empty strings and port 0 are accepted. A repeated unknown key
// ("later"), and a repeated key inside its value, are not refused, although a repeated known key
// such as port is refused below.
TEST(ServeConfig, OptionalKeysAndArrayForm) {
    auto config = parse_serve_config(
        R"({"idleSecs":0,"slotCtx":1,"modelId":"","modelPath":"","token":"","port":0,"modelSha256":null,)"
        R"("later":{"x":1,"x":2},"later":[1.5]})");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    // All five optional fields come back unset: modelSha256 was given as null, and the other four
    // were left out.
    EXPECT_FALSE(config->model_sha256 || config->embed_path || config->slots || config->queue || config->data_dir);

    // Unknown keys may hold values nested up to the limit (the line itself is the first level).
    config = parse_serve_config(R"({"port":1,"token":"t","modelPath":"/m","modelId":"id","slotCtx":1,"idleSecs":0,)"
                                R"("later":)" + std::string(kMaxJsonDepth - 1, '[') +
                                std::string(kMaxJsonDepth - 1, ']') + "}");
    ASSERT_TRUE(config.has_value()) << config.error().message;

    // By position: port, token, modelPath, modelSha256, modelId, embedPath, slots, queue, slotCtx,
    // idleSecs, dataDir. So 3 lands in slots and 5 in idleSecs, and null leaves an optional field
    // unset.
    config = parse_serve_config(R"([1,"t","/m",null,"id",null,3,null,64,5,null])");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->port, 1);
    EXPECT_EQ(config->slots, 3u);
    EXPECT_EQ(config->idle_secs, 5u);
}

TEST(ServeConfig, Refusals) {
    // rest holds every required key except port, so each case below sets or breaks port, or adds
    // one field.
    const std::string rest = R"("token":"t","modelPath":"/m","modelId":"id","slotCtx":1,"idleSecs":0)";
    const std::string kTooDeep = "parse error: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    struct Case {
        std::string line;
        std::string sentence;
    };
    // 65536 and 4294967296 are one past the u16 and u32 maxima. For the trailing-object case,
    // {"port":1, is 10 characters, rest is 68 and the closing brace 1, which makes 79. The space
    // is column 80, so the second '{' is reported at column 81. kMaxJsonDepth arrays inside the
    // object make one level more than the limit.
    const Case cases[] = {
        {"{\"port\":65536," + rest + "}", R"(invalid value: integer `65536`, expected u16 at `/port`)"},
        {"{\"port\":-1," + rest + "}", R"(invalid value: integer `-1`, expected u16 at `/port`)"},
        {"{\"port\":1.0," + rest + "}", R"(invalid type: floating point `1.0`, expected u16 at `/port`)"},
        {"{\"port\":\"1\"," + rest + "}", R"(invalid type: string "1", expected u16 at `/port`)"},
        {"{\"port\":1,\"port\":1," + rest + "}", R"(duplicate field `port`)"},
        {"{\"port\":1," + rest + ",\"slots\":4294967296}",
         R"(invalid value: integer `4294967296`, expected u32 at `/slots`)"},
        {"{\"port\":1," + rest + ",\"queue\":\"4\"}", R"(invalid type: string "4", expected u32 at `/queue`)"},
        {"{\"port\":1," + rest + ",\"dataDir\":7}", R"(invalid type: integer `7`, expected a string at `/dataDir`)"},
        {"{" + rest + "}", R"(missing field `port`)"},
        {"{\"port\":1," + rest + "} {}",
         "parse error at line 1, column 81: syntax error while parsing value - unexpected '{'; expected end of input"},
        {R"([1,"t","/m",null,"id",null,3,null,64,5])", "invalid length 10, expected struct ServeConfig with 11 elements"},
        {R"([1,"t","/m",null,"id",null,3,null,64,5,null,null])",
         "invalid length 12, expected struct ServeConfig with 11 elements"},
        {"null", "invalid type: null, expected struct ServeConfig"},
        {"",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal"},
        {"\xEF\xBB\xBF{\"port\":1," + rest + "}", "parse error at line 1, column 1: byte order mark"},
        {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"port\":1," + rest + "}", kTooDeep},
        {"{\"x\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + ",\"port\":1," + rest + "}",
         kTooDeep},
    };
    for (const Case& c : cases) {
        auto config = parse_serve_config(c.line);
        // The line is cut to 200 characters in failure output, because one case holds 200000
        // brackets.
        ASSERT_FALSE(config.has_value()) << c.line.substr(0, 200);
        EXPECT_EQ(config.error().message, c.sentence) << c.line.substr(0, 200);
    }
}

}  // namespace
}  // namespace norl
