#include <gtest/gtest.h>

#include "core/json.h"
#include "runtime_server/serve_config.h"

namespace norl {
namespace {

TEST(ServeConfig, ReadsEveryKey) {
    auto config = parse_serve_config(
        R"( {"port":8081,"token":"t","modelPath":"/m.gguf","modelSha256":"ab","modelId":"id","embedPath":"/e.gguf",)"
        R"("slots":2,"queue":0,"slotCtx":4096,"idleSecs":18446744073709551615,"dataDir":"/d"} )"
        "\n");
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

TEST(ServeConfig, OptionalKeysAndArrayForm) {
    auto config = parse_serve_config(
        R"({"idleSecs":0,"slotCtx":1,"modelId":"","modelPath":"","token":"","port":0,"modelSha256":null,)"
        R"("later":{"x":1,"x":2},"later":[1.5]})");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_FALSE(config->model_sha256 || config->embed_path || config->slots || config->queue || config->data_dir);

    // Unknown keys may hold values nested up to the limit (the line itself is the first level).
    config = parse_serve_config(R"({"port":1,"token":"t","modelPath":"/m","modelId":"id","slotCtx":1,"idleSecs":0,)"
                                R"("later":)" + std::string(kMaxJsonDepth - 1, '[') +
                                std::string(kMaxJsonDepth - 1, ']') + "}");
    ASSERT_TRUE(config.has_value()) << config.error().message;

    config = parse_serve_config(R"([1,"t","/m",null,"id",null,3,null,64,5,null])");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->port, 1);
    EXPECT_EQ(config->slots, 3u);
    EXPECT_EQ(config->idle_secs, 5u);
}

TEST(ServeConfig, Refusals) {
    const std::string rest = R"("token":"t","modelPath":"/m","modelId":"id","slotCtx":1,"idleSecs":0)";
    const std::string refused[] = {
        "{\"port\":65536," + rest + "}",
        "{\"port\":-1," + rest + "}",
        "{\"port\":1.0," + rest + "}",
        "{\"port\":\"1\"," + rest + "}",
        "{\"port\":1,\"port\":1," + rest + "}",
        "{\"port\":1," + rest + ",\"slots\":4294967296}",
        "{\"port\":1," + rest + ",\"queue\":\"4\"}",
        "{\"port\":1," + rest + ",\"dataDir\":7}",
        "{" + rest + "}",
        "{\"port\":1," + rest + "} {}",
        R"([1,"t","/m",null,"id",null,3,null,64,5])",
        R"([1,"t","/m",null,"id",null,3,null,64,5,null,null])",
        "null",
        "",
        "\xEF\xBB\xBF{\"port\":1," + rest + "}",
        "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"port\":1," + rest + "}",
        "{\"x\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + ",\"port\":1," + rest + "}",
    };
    for (const auto& line : refused) EXPECT_FALSE(parse_serve_config(line).has_value()) << line;
}

}  // namespace
}  // namespace norl
