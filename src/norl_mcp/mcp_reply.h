#pragma once
// What the MCP endpoint answers: a status and an optional JSON body. Every
// refusal carries the same fixed body.
#include <optional>
#include <string>

#include "core/json.h"

namespace norl {

struct McpReply {
    unsigned status = 200;
    std::optional<std::string> body;  // compact JSON; none: an empty body
};

inline McpReply mcp_json_reply(unsigned status, const std::optional<Json>& body) {
    return McpReply{status, body ? std::optional<std::string>(dump_compact(*body)) : std::nullopt};
}

inline McpReply refuse_mcp_request(unsigned status) {
    return mcp_json_reply(status, Json{{"error", "Request refused. Check the approved client in Norl Settings, Local server."}});
}

}  // namespace norl
