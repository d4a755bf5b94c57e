#include <gtest/gtest.h>

#include "core/json.h"

namespace norl {
namespace {

TEST(StrictJson, RefusesWhatAStoredFileMustNotHold) {
    const char* refused[] = {
        R"({"a":1,"a":2})",         // duplicate key
        R"({"x":{"a":1,"a":1}})",   // duplicate key, nested
        R"([{"a":1,"a":2}])",       // duplicate key inside an array
        R"({"a":1} x)",             // trailing text
        R"({"a":1}{"b":2})",        // two documents
        "",                         // nothing
        "{\"a\":\"\xff\"}",         // invalid UTF-8
        "\xEF\xBB\xBF{}",         // byte order mark
    };
    for (const char* text : refused) EXPECT_FALSE(parse_json(text).has_value()) << text;
}

TEST(StrictJson, AcceptsSameKeysInSeparateObjects) {
    auto value = parse_json(R"( {"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]} )");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["b"]["k"], 2);
    EXPECT_TRUE(parse_json(R"({"a":1,"a":2})", /*allow_duplicate_keys=*/true).has_value());
}

TEST(JsonWriters, CompactSortedAndPretty) {
    auto value = parse_json(R"({"b":1,"a":[true,null],"B":"x"})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(dump_compact(*value), R"({"B":"x","a":[true,null],"b":1})");

    OrderedJson ordered;
    ordered["z"] = 1;
    ordered["a"] = OrderedJson::object({{"k", "v"}});
    EXPECT_EQ(dump_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": \"v\"\n  }\n}");

    Json bad = std::string("\xff");
    EXPECT_EQ(dump_compact(bad), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace norl
