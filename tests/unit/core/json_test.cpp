/*
 * Tests the strict JSON reader and the two writers. parse_json refuses text that a stored file
 * must not hold: duplicate keys at any depth, trailing text, empty input, invalid UTF-8 and a
 * leading byte order mark. It accepts nesting up to kMaxJsonDepth and refuses anything deeper, and
 * all three entry points enforce that limit. dump_compact sorts keys, while OrderedJson keeps keys
 * in insertion order.
 */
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
    // Passing true for allow_duplicate_keys accepts the exact text that the first test refuses.
    EXPECT_TRUE(parse_json(R"({"a":1,"a":2})", /*allow_duplicate_keys=*/true).has_value());
}

// Wraps inner in depth opening and depth closing characters; for example, nested(2, '[', ']')
// gives [[1]].
std::string nested(std::size_t depth, char open, char close, const std::string& inner = "1") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(StrictJson, NestingUpToTheLimitIsReadDeeperIsRefused) {
    // Each round adds one object level and one array level, so kMaxJsonDepth / 2 rounds reach the
    // limit counting both kinds of container.
    const std::string at_limit_mixed = [] {
        std::string text;
        for (std::size_t i = 0; i < kMaxJsonDepth / 2; ++i) text += R"({"a":[)";
        text += "1";
        for (std::size_t i = 0; i < kMaxJsonDepth / 2; ++i) text += "]}";
        return text;
    }();
    // Brackets inside a string add no depth, even twice the limit of them followed by an escaped
    // quote, because they are text.
    const std::string brackets_in_text = "[\"" + std::string(2 * kMaxJsonDepth, '[') + "\\\"{{\"]";
    // The last entry reaches the limit with arrays plus one object around the string.
    const std::string accepted[] = {
        nested(kMaxJsonDepth, '[', ']'),
        at_limit_mixed,
        brackets_in_text,
        nested(kMaxJsonDepth - 1, '[', ']', R"({"k":"v"})"),
    };
    for (const auto& text : accepted) {
        auto value = parse_json(text);
        ASSERT_TRUE(value.has_value()) << text.substr(0, 40);
        // Copies, comparisons and printing of an accepted value recurse safely.
        Json copy = *value;
        EXPECT_EQ(copy, *value);
        // Every accepted text here is already compact, so the compact writer must give back the
        // same number of bytes.
        EXPECT_EQ(dump_compact(copy).size(), text.size());
        EXPECT_TRUE(parse_ordered_json(text).has_value());
    }

    // A member 100000 levels deep comes before an ordinary one; the whole document must be
    // refused, not only the deep member.
    const std::string deep_member = R"({"x":)" + nested(100000, '[', ']') + R"(,"real":1})";
    // One more array than the limit, an empty object one level past it, and the unfinished text of
    // limit plus one opening brackets alone.
    const std::string refused[] = {
        nested(kMaxJsonDepth + 1, '[', ']'),
        nested(kMaxJsonDepth, '[', ']', "{}"),
        nested(kMaxJsonDepth + 1, '[', ']').substr(0, kMaxJsonDepth + 1),  // unfinished as well
        deep_member,
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(parse_json(text).has_value()) << text.substr(0, 40);
        // Allowing duplicate keys does not lift the depth limit.
        EXPECT_FALSE(parse_json(text, /*allow_duplicate_keys=*/true).has_value()) << text.substr(0, 40);
        EXPECT_FALSE(parse_ordered_json(text).has_value()) << text.substr(0, 40);
    }
    // With a null watcher, the watched reader still reports why it refused, and the message names
    // the level count.
    auto watched = parse_json_watched<OrderedJson>(deep_member, nullptr);
    ASSERT_FALSE(watched.has_value());
    EXPECT_EQ(watched.error().message, "parse error: nested deeper than 512 levels");
}

TEST(JsonWriters, CompactSortedAndPretty) {
    auto value = parse_json(R"({"b":1,"a":[true,null],"B":"x"})");
    ASSERT_TRUE(value.has_value());
    // Keys come out in byte order, so capital B (0x42) comes before a and b.
    EXPECT_EQ(dump_compact(*value), R"({"B":"x","a":[true,null],"b":1})");

    // OrderedJson keeps insertion order, so z stays ahead of a, and pretty output indents each
    // level by two spaces.
    OrderedJson ordered;
    ordered["z"] = 1;
    ordered["a"] = OrderedJson::object({{"k", "v"}});
    EXPECT_EQ(dump_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": \"v\"\n  }\n}");

    // The writer still prints a string holding an invalid UTF-8 byte: it writes a replacement
    // sequence in place of the byte rather than failing.
    Json bad = std::string("\xff");
    EXPECT_EQ(dump_compact(bad), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace norl
