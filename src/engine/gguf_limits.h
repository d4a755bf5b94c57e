#pragma once
// The limits of a GGUF header that this program reads (engine/model_format.h):
// the header check and the shape scan read a file in one pass under them.
#include <cstdint>

namespace norl {

inline constexpr std::uint64_t kGgufMinFileBytes = 24;
inline constexpr std::uint64_t kGgufMaxFileBytes = 1ull << 40;
// The metadata and the tensor directory lie within the first 64 MiB.
inline constexpr std::uint64_t kGgufReadBudget = 64ull << 20;
inline constexpr std::uint64_t kGgufMaxCount = 65536;  // tensors, metadata entries
inline constexpr std::uint64_t kGgufMaxKeyBytes = 4096;
inline constexpr std::uint64_t kGgufMaxTextBytes = 16ull << 20;
inline constexpr std::uint64_t kGgufMaxArrayElements = 8000000;
inline constexpr std::uint64_t kGgufDefaultAlignment = 32;
inline constexpr std::uint64_t kGgufMaxAlignment = 4096;
inline constexpr std::uint64_t kGgufMaxArchitectureBytes = 128;
// ggml keeps a tensor's name in 64 bytes with its terminating zero.
inline constexpr std::uint64_t kGgufMaxTensorNameBytes = 63;
inline constexpr std::uint32_t kGgufMaxDimensions = 4;

}  // namespace norl
