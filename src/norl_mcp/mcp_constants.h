#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace norl {

inline constexpr std::uint16_t kMcpPort = 11436;
inline constexpr std::chrono::milliseconds kMcpProbeLimit{200};

}  // namespace norl
