#pragma once
// What the engine's sizing rules and the fit estimate know of this computer.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norl {

// The operating system's name in cache keys.
inline constexpr std::string_view kOsName = "linux";

// Total physical memory in bytes, as the kernel reports it (not a cgroup
// limit).
std::uint64_t total_memory_bytes();

// Logical processors this process may run on (its affinity mask, as `nproc`
// counts them); at least 1.
std::uint32_t logical_processor_count();

// The first processor's brand name without surrounding white space: the
// first "model name" of /proc/cpuinfo, else the CPUID brand string; empty
// when neither is available.
std::string processor_brand();
// The brand from the text of /proc/cpuinfo; empty when it names none.
std::string brand_from_cpuinfo(std::string_view cpuinfo);

// Bytes that an unprivileged user may still write on the volume that holds
// the path.
Result<std::uint64_t> free_space_bytes(const std::filesystem::path& path);

// The same for a folder that may not exist yet: measured at its nearest
// existing ancestor (links followed). Fails with "no existing ancestor" when
// there is none.
Result<std::uint64_t> free_space_at(const std::filesystem::path& path);

}  // namespace norl
