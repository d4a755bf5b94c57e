#include <gtest/gtest.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>

#include "core/release_check.h"
#include "core/result.h"

namespace norl {
namespace {

// The smallest coroutine that runs at once to its end, keeping what it
// co_returns: enough to see what CO_TRY does without an executor.
template <class T>
struct Eager {
    struct promise_type {
        std::shared_ptr<std::optional<T>> slot = std::make_shared<std::optional<T>>();
        Eager get_return_object() { return Eager{slot}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_value(T value) { *slot = std::move(value); }
        void unhandled_exception() { std::terminate(); }
    };
    std::shared_ptr<std::optional<T>> slot;
};

Result<int> number(bool ok) { return ok ? Result<int>(20) : fail(Error::Kind::declined, "no number", 7); }
Result<void> step(bool ok) { return ok ? Result<void>() : fail("step failed"); }

Eager<Result<int>> doubled(bool number_ok, bool step_ok) {
    CO_TRY(const int value, number(number_ok));
    CO_TRY_VOID(step(step_ok));
    co_return value * 2;
}

TEST(CoTry, GoesOnWithTheValueOrCoReturnsTheWholeError) {
    struct Case {
        bool number_ok;
        bool step_ok;
        Result<int> expected;
    };
    const Case cases[] = {
        {true, true, 40},
        // The error arrives as it was made: sentence, errno and kind.
        {false, true, std::unexpected(Error{"no number", 7, Error::Kind::declined})},
        {true, false, std::unexpected(Error{"step failed"})},
        // The first failure ends the coroutine.
        {false, false, std::unexpected(Error{"no number", 7, Error::Kind::declined})},
    };
    for (const Case& c : cases) {
        Result<int> got = **doubled(c.number_ok, c.step_ok).slot;
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.number_ok << c.step_ok;
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_EQ(got.error().message, c.expected.error().message);
            EXPECT_EQ(got.error().sys_errno, c.expected.error().sys_errno);
            EXPECT_EQ(got.error().kind, c.expected.error().kind);
        }
    }
}

// This tree builds with NDEBUG, where an assert would be gone.
TEST(ReleaseCheckDeathTest, EndsTheProcessWithOneLineSayingWhatAndWhere) {
    EXPECT_DEATH(RELEASE_CHECK(1 + 1 == 3, "arithmetic broke"),
                 "internal error: arithmetic broke \\(.*result_test\\.cpp:[0-9]+\\)");
}

TEST(ReleaseCheck, EvaluatesItsTextOnlyWhenTheCheckFails) {
    int built = 0;
    auto text = [&] { return ++built, "never"; };
    RELEASE_CHECK(true, text());
    EXPECT_EQ(built, 0);
}

}  // namespace
}  // namespace norl
