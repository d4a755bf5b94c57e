// The JSON-RPC message reader of the MCP runner, relay and endpoint on
// arbitrary bytes: it accepts or refuses, never crashes or hangs, and what
// it accepts is written back so that reading it again gives the same text
// and the same id as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norl_mcp/jsonrpc_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = norl::parse_jsonrpc_message(text);
    if (!message) return 0;
    const std::string written = norl::dump_jsonrpc_message(*message);
    auto again = norl::parse_jsonrpc_message(written);
    if (!again || again->id_text != message->id_text || norl::dump_jsonrpc_message(*again) != written) std::abort();
    return 0;
}
