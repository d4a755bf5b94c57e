#pragma once
// JSON-RPC messages read from text and written back, with a number id kept as
// it was written. The JSON library holds a number that is no 64-bit integer
// as a double, so an id of 123456789012345678901234567890 would go back as
// 1.2345678901234568e+29 and no longer match its request.
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace norl {

struct JsonRpcMessage {
    Json value;
    std::string id_text;  // the top-level "id" as written, when it is a number held as a double; else empty
};

// Parses one JSON document as parse_json does, repeated keys allowed (the
// last one counts).
Result<JsonRpcMessage> parse_jsonrpc_message(std::string_view text);

// Compact, keys in ascending byte order. A top-level "id" held as a double is
// written as `id_text` when that is given.
std::string dump_jsonrpc_message(const Json& value, std::string_view id_text);
inline std::string dump_jsonrpc_message(const JsonRpcMessage& message) {
    return dump_jsonrpc_message(message.value, message.id_text);
}

}  // namespace norl
