/*
 * Checks that the process data directory starts unset and that a second set call keeps the first
 * value.
 */
#include <gtest/gtest.h>

#include "core/process_data_dir.h"

namespace norl {
namespace {

TEST(ProcessDataDir, UnsetUntilSetAndThenKeepsTheFirstValue) {
    EXPECT_FALSE(process_data_dir().has_value());
    set_process_data_dir("/data/first");
    set_process_data_dir("/data/second");
    EXPECT_EQ(process_data_dir(), std::filesystem::path("/data/first"));
}

}  // namespace
}  // namespace norl
