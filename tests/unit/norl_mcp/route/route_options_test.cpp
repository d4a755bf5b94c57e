/*
 * Tests read_route_options, which turns tool arguments into Options or a refusal. Absent keys keep
 * their defaults and unrelated keys are ignored. Every failure maps to one of a few fixed texts,
 * chosen by a fixed order of checks.
 */
#include "norl_mcp/route/route_options.h"

#include <gtest/gtest.h>

#include <limits>

#include "shown.h"

namespace norl {
namespace {

using testing::shown;

// The two shared refusal texts; the remaining refusals name the null key.
constexpr std::string_view kCostText = "maxCostUsd must be a finite nonnegative number.";
constexpr std::string_view kOptionsText = "Use a norl-task-v1 taskType and boolean routing options.";

TEST(RouteOptions, ReadsGoodDocuments) {
    struct Case {
        const char* arguments;
        Options expected;
    };
    // A taskType may also be an object with a single key and a null value. -0.0 reads as 0, and a
    // whole number reads as a double.
    const Case cases[] = {
        {R"({"question":"hi"})", {}},
        {R"({})", {}},
        {R"({"taskType":"code-write","mustBeLocal":true,"maxCostUsd":0.25,"hasCheck":true,"private":false})",
         {.task_type = TaskType::code_write, .must_be_local = true, .max_cost_usd = 0.25, .has_check = true}},
        {R"({"taskType":{"act":null}})", {.task_type = TaskType::act}},
        {R"({"maxCostUsd":0})", {.max_cost_usd = 0.0}},
        {R"({"maxCostUsd":-0.0})", {.max_cost_usd = 0.0}},
        {R"({"maxCostUsd":3})", {.max_cost_usd = 3.0}},
        {R"({"question":null,"other":[1,2]})", {}},
    };
    for (const Case& c : cases) {
        auto options = read_route_options(Json::parse(c.arguments));
        ASSERT_TRUE(options) << c.arguments << ": " << options.error().message;
        EXPECT_EQ(*options, c.expected) << c.arguments;
    }
}

TEST(RouteOptions, RefusesWithOneTextPerKindOfError) {
    struct Case {
        const char* arguments;
        std::string_view refusal;
    };
    // The cost is checked first, then nulls in the order taskType, mustBeLocal, hasCheck, and only
    // then wrong types, so a null hasCheck beats a string mustBeLocal. taskType matching is
    // case-sensitive, and a document that is not an object is refused as well.
    const Case cases[] = {
        {R"({"maxCostUsd":-0.01})", kCostText},
        {R"({"maxCostUsd":"1"})", kCostText},
        {R"({"maxCostUsd":null})", kCostText},
        {R"({"maxCostUsd":true})", kCostText},
        {R"({"maxCostUsd":null,"taskType":null})", kCostText},  // the cost is checked first
        {R"({"maxCostUsd":-1,"mustBeLocal":"yes"})", kCostText},
        {R"({"taskType":null})", "taskType cannot be null."},
        {R"({"mustBeLocal":null})", "mustBeLocal cannot be null."},
        {R"({"hasCheck":null})", "hasCheck cannot be null."},
        {R"({"hasCheck":null,"taskType":null})", "taskType cannot be null."},
        {R"({"hasCheck":null,"mustBeLocal":null})", "mustBeLocal cannot be null."},
        {R"({"hasCheck":null,"mustBeLocal":"yes"})", "hasCheck cannot be null."},
        {R"({"mustBeLocal":"yes"})", kOptionsText},
        {R"({"mustBeLocal":1})", kOptionsText},
        {R"({"hasCheck":"true"})", kOptionsText},
        {R"({"taskType":"coding"})", kOptionsText},
        {R"({"taskType":"Code-write"})", kOptionsText},
        {R"({"taskType":{"act":null,"tests":null}})", kOptionsText},
        {R"({"taskType":3})", kOptionsText},
        {R"([])", kOptionsText},
    };
    for (const Case& c : cases) {
        auto options = read_route_options(Json::parse(c.arguments));
        ASSERT_FALSE(options) << c.arguments;
        EXPECT_EQ(options.error().message, c.refusal) << c.arguments;
    }
}

TEST(RouteOptions, RefusesCostsThatAreNotFinite) {
    // JSON text cannot hold infinity or NaN, so these values are placed in the document directly.
    Json arguments = {{"maxCostUsd", std::numeric_limits<double>::infinity()}};
    EXPECT_EQ(shown(read_route_options(arguments)), kCostText);
    arguments["maxCostUsd"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(shown(read_route_options(arguments)), kCostText);
}

}  // namespace
}  // namespace norl
