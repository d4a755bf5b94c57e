// The main of every test program. The engine asks whether a Vulkan GPU is
// there by starting the running program again as a helper; in a test
// program, that is this main.
#include <gtest/gtest.h>

#include "platform/vulkan_probe.h"

int main(int argc, char** argv) {
    norl::serve_vulkan_probe_if_asked(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
