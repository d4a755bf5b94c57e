// The main of every test program. The engine asks whether a Vulkan GPU is
// there by starting the running program again as a helper; in a test
// program, that is this main.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/vulkan_probe.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (std::ranges::equal(args, norl::kVulkanProbeArgs)) std::_Exit(norl::run_vulkan_probe_helper());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
