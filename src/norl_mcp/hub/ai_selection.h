#pragma once
// Which of the ready AIs ask_my_ais and ask_compare put the question to:
// the AIs the agent named, or by default every ready AI except the asking
// app's own family, at most four.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "norl_mcp/hub/ai_entries.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

// The AI family of an app, from its name: "claude", "chatgpt" or none.
std::optional<std::string> provider_of_client_name(std::string_view client_name);

struct AiSelection {
    std::vector<AiEntry> selected;  // in order, at most kMaxAskedAis
    Json skipped = Json::array();   // not-answered objects with status "skipped"
};

// `ais` are the ids the agent named, already read; `compare` is ask_compare.
Result<AiSelection> select_ais(const std::vector<AiEntry>& ready,
                               const std::optional<std::vector<std::string>>& ais,
                               bool include_self, std::string_view client_name, bool compare);

bool any_non_local_ai(const std::vector<AiEntry>& entries);

// The `id`, or a copy of the `name`, of each entry, in order.
std::vector<std::string> ai_ids_of(const std::vector<AiEntry>& entries);
std::vector<std::string> ai_names_of(const std::vector<AiEntry>& entries);

}  // namespace norl
