/*
 * Tests the built-in release flags and their environment overrides. kReleaseFlagsText must parse
 * to a fixed key order and equal its own pretty dump plus a newline. release_flags() exposes the
 * built-in record, and built_in_release_flag returns false for a flag that is off or unknown.
 * QM_DEVICE_GUARD and QM_NORL_ASK_BEST change a flag only when they are exactly "0" or "1". The
 * values are read once per process, so each case runs in a fresh process.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "fresh_process.h"
#include "release_flags.h"

namespace norl {
namespace {

using testing::in_fresh_process;

// An empty optional means the variable is left unset in the child process.
const std::optional<std::string> kUnset;

TEST(ReleaseFlags, BuiltInTextAndRecord) {
    auto text = parse_ordered_json(kReleaseFlagsText);
    ASSERT_TRUE(text.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : text->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"signedUpdater", "releaseFeedLive", "runAnythingCapability",
                                              "expertStreaming", "sharedImmutableStore", "deviceGuard", "askBest",
                                              "yourComputers", "automode", "norlSplit"}));
    // The built-in text must already be in canonical pretty form, ending in one newline.
    EXPECT_EQ(dump_pretty(*text) + "\n", kReleaseFlagsText);

    const ReleaseFlags& flags = release_flags();
    EXPECT_TRUE(flags.signed_updater);
    EXPECT_TRUE(flags.release_feed_live);
    EXPECT_TRUE(flags.run_anything_capability);
    EXPECT_FALSE(flags.expert_streaming);
    EXPECT_FALSE(built_in_release_flag("yourComputers"));
    EXPECT_FALSE(built_in_release_flag("noSuchFlag"));
}

// Bit 0: deviceGuard, bit 1: askBest, bit 2: sharedImmutableStore.
int read_flags() {
    // For example, deviceGuard on with askBest and the shared store off gives 1.
    return (device_guard_enabled() ? 1 : 0) | (ask_best_enabled() ? 2 : 0) | (shared_immutable_store_enabled() ? 4 : 0);
}

TEST(ReleaseFlags, OverridesDecideOnlyWithExactlyZeroOrOne) {
    struct Case {
        std::optional<std::string> device_guard;
        std::optional<std::string> ask_best;
        int expected;
    };
    // Only exactly "0" or "1" changes a flag. "1" for deviceGuard gives 3, while "1 ", " 1",
    // "true", "false", "" and "00" leave the built-in 2.
    const Case cases[] = {
        {kUnset, kUnset, 2},  // built-in: deviceGuard off, askBest on, shared store off
        {kUnset, "0", 0},
        {kUnset, "1", 2},
        {kUnset, "false", 2},
        {kUnset, "", 2},
        {kUnset, "00", 2},
        {"1", kUnset, 3},
        {"1 ", kUnset, 2},
        {" 1", kUnset, 2},
        {"true", kUnset, 2},
        {"0", "0", 0},
    };
    for (const Case& c : cases) {
        // Each case runs in a fresh process, because a flag read in one process would otherwise
        // fix its value for every later case.
        int flags = in_fresh_process({{"QM_DEVICE_GUARD", c.device_guard}, {"QM_NORL_ASK_BEST", c.ask_best}},
                                     read_flags);
        EXPECT_EQ(flags, c.expected) << "QM_DEVICE_GUARD=" << c.device_guard.value_or("(unset)")
                                     << " QM_NORL_ASK_BEST=" << c.ask_best.value_or("(unset)");
    }
}

TEST(ReleaseFlags, FirstReadIsKeptForTheProcess) {
    int flags = in_fresh_process({{"QM_DEVICE_GUARD", "1"}, {"QM_NORL_ASK_BEST", "0"}}, [] {
        int first = read_flags();
        ::setenv("QM_DEVICE_GUARD", "0", 1);
        ::setenv("QM_NORL_ASK_BEST", "1", 1);
        // Changing the environment after the first read must not change the result; 255 marks a
        // second read that differed. The expected 1 means deviceGuard is on and askBest is off, as
        // set at start.
        return read_flags() == first ? first : 255;
    });
    EXPECT_EQ(flags, 1);
}

}  // namespace
}  // namespace norl
