/*
 * Reads memory size, usable processors, processor brand and free disk space from the kernel and
 * the processor, with no state shared between the queries. The brand tries /proc/cpuinfo before
 * CPUID, and free space for a path that may not exist yet climbs to an existing ancestor before
 * asking statvfs.
 */
#include "platform/system_info.h"

#include <cpuid.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ascii.h"
#include "platform/plain_files.h"
#include "platform/private_files.h"

namespace norl {

std::uint64_t total_memory_bytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    // totalram counts units of mem_unit bytes, so the product is in bytes; a failed sysinfo gives
    // 0.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::uint32_t logical_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The online count is used only when the affinity call fails or its mask is empty, and 1 only
    // when both fail.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::uint32_t>(count);
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

std::string brand_from_cpuinfo(std::string_view cpuinfo) {
    while (!cpuinfo.empty()) {
        std::size_t end = cpuinfo.find('\n');
        std::string_view line = cpuinfo.substr(0, end);
        // A last line without a newline consumes the rest and ends the loop; the first matching
        // key wins, and an empty value yields an empty brand.
        cpuinfo.remove_prefix(end == std::string_view::npos ? cpuinfo.size() : end + 1);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && trim_ascii_space(line.substr(0, colon)) == "model name") {
            return std::string(trim_ascii_space(line.substr(colon + 1)));
        }
    }
    return {};
}

namespace {

std::string cpuid_brand() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0x80000000 reports the highest extended leaf, and the brand needs the leaves up to
    // 0x80000004.
    if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000004) return {};
    char brand[49] = {};
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        unsigned int regs[4] = {};
        __get_cpuid(0x80000002 + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
        // Each leaf fills 16 bytes from EAX, EBX, ECX and EDX, so three leaves fill 48 and the
        // 49th byte stays zero as the terminator.
        std::memcpy(brand + 16 * leaf, regs, sizeof regs);
    }
    return std::string(trim_ascii_space(brand));
}

}  // namespace

std::string processor_brand() {
    // About 1.5 KiB per processor.
    constexpr std::size_t kMaxCpuinfoBytes = 16u << 20;
    auto cpuinfo = read_whole_file("/proc/cpuinfo", kMaxCpuinfoBytes);
    std::string brand = cpuinfo ? brand_from_cpuinfo(*cpuinfo) : std::string();
    return brand.empty() ? cpuid_brand() : brand;
}

Result<std::uint64_t> free_space_bytes(const std::filesystem::path& path) {
    if (has_nul(path)) return fail("invalid file path", EINVAL);
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(errno_error(errno));
    // The count is of blocks free to unprivileged users times the fragment size: 1000 blocks of
    // 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Result<std::uint64_t> free_space_at(const std::filesystem::path& path) {
    std::filesystem::path existing = path;
    std::error_code error;
    while (!std::filesystem::exists(existing, error)) {
        std::filesystem::path parent = existing.parent_path();
        // An empty parent ends a relative path, and a parent equal to itself ends at the root:
        // "x/y" with nothing existing fails after "x".
        if (parent.empty() || parent == existing) return fail("no existing ancestor");
        existing = std::move(parent);
    }
    return free_space_bytes(existing);
}

}  // namespace norl
