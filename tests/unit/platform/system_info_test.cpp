/*
 * Checks the system-information helpers against the machine itself. Memory is compared with the
 * first /proc/meminfo figure, the processor count with nproc output, and the brand parser with
 * sample cpuinfo text. A folder's free space is also checked. command_output runs a shell command
 * and collects its standard output.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/ascii.h"
#include "platform/plain_files.h"
#include "temp_dir.h"

namespace norl {
namespace {

std::string command_output(const char* command) {
    std::string out;
    FILE* pipe = ::popen(command, "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
}

TEST(SystemInfo, MemoryAndProcessorsMatchWhatTheSystemTools) {
    auto meminfo = read_whole_file("/proc/meminfo", 1u << 20);
    ASSERT_TRUE(meminfo.has_value());
    // MemTotal is the first meminfo line, in KiB; stoull skips the spaces after the colon and
    // stops at " kB".
    std::uint64_t kib = std::stoull(meminfo->substr(meminfo->find(':') + 1));
    EXPECT_EQ(total_memory_bytes(), kib * 1024);
    EXPECT_EQ(std::to_string(logical_processor_count()) + "\n", command_output("nproc"));
}

TEST(SystemInfo, BrandIsTheFirstModelNameTrimmed) {
    EXPECT_EQ(brand_from_cpuinfo("processor\t: 0\nvendor_id\t: X\nmodel name\t:  Fast CPU 9000  \n"
                                 "processor\t: 1\nmodel name\t: Other\n"),
              "Fast CPU 9000");
    EXPECT_EQ(brand_from_cpuinfo("model name: Plain"), "Plain");
    // Only the exact key "model name" counts, so "model" and "model namex" both give an empty
    // brand.
    EXPECT_EQ(brand_from_cpuinfo("model\t: 85\nmodel namex\t: no\n"), "");
    EXPECT_EQ(brand_from_cpuinfo(""), "");
    std::string brand = processor_brand();
    EXPECT_FALSE(brand.empty());
    EXPECT_EQ(brand, trim_ascii_space(brand));
}

TEST(SystemInfo, FreeSpaceOfAFolder) {
    testing::TempDir temp;
    auto free = free_space_bytes(temp.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(free_space_bytes(temp / "missing").has_value());
}

}  // namespace
}  // namespace norl
