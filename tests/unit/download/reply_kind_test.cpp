#include "download/reply_kind.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace norl {
namespace {

constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
constexpr std::optional<std::uint64_t> kUnknown;

const char* kind_name(ReplyKind kind) {
    constexpr std::array<const char*, 9> kNames = {"busy",          "refused", "start_over",
                                                   "too_large",     "size_mismatch", "whole",
                                                   "partial",       "already_whole", "not_satisfiable"};
    return kNames.at(static_cast<std::size_t>(kind));
}

struct Case {
    int status;
    std::optional<std::string> content_range;
    std::optional<std::uint64_t> content_length;
    std::uint64_t part_size;
    std::optional<std::uint64_t> confirmed_size;
    ReplyKind kind;
};

void expect_cases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        HttpResponse reply{.status = c.status, .content_length = c.content_length};
        if (c.content_range) reply.headers.push_back({"content-range", *c.content_range});
        EXPECT_STREQ(kind_name(reply_kind(reply, {c.part_size, c.confirmed_size})), kind_name(c.kind))
            << c.status << " " << c.content_range.value_or("(no range)") << " length "
            << (c.content_length ? std::to_string(*c.content_length) : "none") << " part " << c.part_size;
    }
}

TEST(ReplyKind, StatusesThatCarryNoFile) {
    expect_cases({
        {429, {}, {}, 0, 5000, ReplyKind::busy},
        {500, {}, {}, 1000, 5000, ReplyKind::busy},
        {502, {}, {}, 0, kUnknown, ReplyKind::busy},
        {503, {}, {}, 0, 5000, ReplyKind::busy},
        {504, {}, {}, 0, 5000, ReplyKind::busy},
        {501, {}, {}, 0, 5000, ReplyKind::refused},  // not among the busy statuses
        {404, {}, {}, 0, 5000, ReplyKind::refused},
        {302, {}, {}, 0, 5000, ReplyKind::refused},  // a redirect nobody followed
        {204, {}, 0, 0, 5000, ReplyKind::refused},   // success, but no file
    });
}

TEST(ReplyKind, WholeFile) {
    expect_cases({
        {200, {}, 5000, 0, 5000, ReplyKind::whole},
        {200, {}, {}, 0, 5000, ReplyKind::whole},       // no stated length: the body's end tells
        {200, {}, 5000, 1000, 5000, ReplyKind::whole},  // a ranged request answered with the whole file
        {200, {}, kTiB, 0, kUnknown, ReplyKind::whole},  // 1 TiB itself is allowed
        {200, {}, kTiB + 1, 0, kUnknown, ReplyKind::too_large},
        {200, {}, 5001, 0, 5000, ReplyKind::too_large},      // more than the confirmed size
        {200, {}, 4999, 0, 5000, ReplyKind::size_mismatch},  // less than the confirmed size
        {200, {}, 5000, 6000, 5000, ReplyKind::too_large},   // the partial file is already past the size
    });
}

TEST(ReplyKind, PartialFile) {
    expect_cases({
        {206, "bytes 1000-4999/5000", 4000, 1000, 5000, ReplyKind::partial},
        {206, "bytes 1000-4999/*", 4000, 1000, 5000, ReplyKind::partial},  // the complete length may be unknown
        {206, "bytes 1000-4999/5000", {}, 1000, 5000, ReplyKind::partial},
        {206, "bytes 1000-4999/5000", 4000, 1000, kUnknown, ReplyKind::partial},
        {206, "bytes 0-4999/5000", 5000, 0, 5000, ReplyKind::partial},  // from byte 0, to a request for no range
        {206, "bytes 1000-4999/5000", 4001, 1000, 5000, ReplyKind::too_large},      // past the size from its start
        {206, "bytes 1000-4999/5000", 3999, 1000, 5000, ReplyKind::size_mismatch},  // short of the size
        {206, "bytes 0-4999/5000", 5000, 1000, 5000, ReplyKind::start_over},   // other bytes than asked for
        {206, "bytes 1000-4999/6000", 4000, 1000, 5000, ReplyKind::start_over},  // another file's length
        {206, {}, 4000, 1000, 5000, ReplyKind::start_over},                       // no range to read
        {206, "bytes 1000-4999/5000", 4000, 0, 5000, ReplyKind::refused},  // a range nobody asked for
        {206, {}, 4000, 0, 5000, ReplyKind::refused},
        {206, "bytes 6000-6999/*", 1000, 6000, 5000, ReplyKind::too_large},  // the partial file is past the size
    });
}

TEST(ReplyKind, RangeNotSatisfiable) {
    expect_cases({
        {416, "bytes */5000", {}, 5000, 5000, ReplyKind::already_whole},
        {416, {}, 20, 5000, 5000, ReplyKind::already_whole},  // its stated length is an error page's, not the file's
        {416, {}, {}, 5001, 5000, ReplyKind::too_large},      // longer than the file: nothing to keep
        {416, {}, {}, 1000, 5000, ReplyKind::start_over},
        {416, {}, {}, 1000, kUnknown, ReplyKind::start_over},  // without a size it cannot be whole
        {416, {}, {}, 0, 5000, ReplyKind::not_satisfiable},
        {416, {}, {}, 0, kUnknown, ReplyKind::not_satisfiable},
    });
}

TEST(ReplyKind, ThePartLimitIsTheConfirmedSizeUpTo1TiB) {
    EXPECT_EQ(part_limit(5000), 5000u);
    EXPECT_EQ(part_limit(kTiB), kTiB);
    EXPECT_EQ(part_limit(kTiB + 1), kTiB);
    EXPECT_EQ(part_limit(kUnknown), kTiB);
}

}  // namespace
}  // namespace norl
