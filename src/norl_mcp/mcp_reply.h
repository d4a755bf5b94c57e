#pragma once
// What the MCP endpoint answers: a status and an optional JSON body. Every
// refusal carries the same fixed body.
#include <optional>

#include "core/json.h"

namespace norl {

struct McpReply {
    unsigned status = 200;
    std::optional<Json> body;  // none: an empty body
};

inline McpReply mcp_json_reply(unsigned status, std::optional<Json> body) { return McpReply{status, std::move(body)}; }

inline McpReply refuse_mcp_request(unsigned status) {
    return mcp_json_reply(status, Json{{"error", "Request refused. Check the approved client in Norl Settings, Local server."}});
}

}  // namespace norl
