#pragma once
// One AI that the hub can ask: a connected AI of the desktop application or
// the local model of this computer.
#include <optional>
#include <string>
#include <string_view>

namespace norl {

// The id and the provider of the local model's entry; no connected AI has
// this id.
inline constexpr std::string_view kLocalAiId = "local";

struct AiEntry {
    std::optional<double> used_percent;  // share of the plan used; none for the local model
    std::string id;                      // kLocalAiId is the local model
    std::string name;
    std::string via;       // how it is reached, shown to the user
    std::string provider;  // the AI family: "local", "claude", "chatgpt", "other", ...
    std::string runs;      // where it runs: "this computer", "cloud account", ...
    bool metered = false;  // a pay-per-use key
};

inline bool is_local(const AiEntry& entry) { return entry.id == kLocalAiId; }

}  // namespace norl
