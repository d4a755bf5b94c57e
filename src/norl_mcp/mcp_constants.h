#pragma once
// The numbers of the MCP endpoint that more than one file must agree on: its
// port, the protocol versions it speaks and the argument limits that the
// tool definitions announce and the tools enforce.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/version.h"

namespace norl {

inline constexpr std::uint16_t kMcpPort = 11436;
inline constexpr std::chrono::milliseconds kMcpProbeLimit{200};

// What the relay sends and an initialize gets unless it asks for another
// known version.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-03-26", kDefaultProtocolVersion,
                                                                      "2025-11-25"};

// Tool argument limits.
inline constexpr std::size_t kMaxPromptBytes = 32768;
inline constexpr std::uint32_t kMaxTokenLimit = 2048;
inline constexpr std::size_t kMaxQuestionBytes = 8000;
inline constexpr std::size_t kMaxListedIdBytes = 200;  // an AI id from list_my_ais
inline constexpr std::size_t kMaxDecisionIdBytes = 64;
inline constexpr int kMaxRamGigabytes = 4096;
inline constexpr std::size_t kMaxChipBytes = 120;
// The AIs one ask_my_ais or ask_compare call asks at most, and the fewest
// that ask_compare puts side by side.
inline constexpr std::size_t kMaxAskedAis = 4;
inline constexpr std::size_t kMinComparedAis = 2;

}  // namespace norl
