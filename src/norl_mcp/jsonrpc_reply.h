#pragma once
// JSON-RPC 2.0 replies, as the endpoint and the stdio runner write them.
#include "core/json.h"

namespace norl {

inline Json result_reply(const Json& id, Json result) {
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

inline Json error_reply(int code, const char* message, const Json& id) {
    return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// The answer to a message that is not JSON at all.
inline Json parse_error_reply() { return error_reply(-32700, "Parse error.", nullptr); }

}  // namespace norl
