// The JSON readers of outside input on arbitrary bytes: the runtime child's
// configuration line, the two completion request bodies and the embeddings
// request body, and the shared
// strict reader of MCP messages and stored files. Each must accept or
// refuse, never crash or hang; a refusal of a body is always a 400, and a
// value the strict reader accepts can be copied, compared and printed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "runtime_server/embeddings_request.h"
#include "runtime_server/openai_request.h"
#include "runtime_server/serve_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 0: norl::ignore_failure(norl::parse_serve_config(text)); break;
        case 4: {
            auto request = norl::parse_embeddings_request(text);
            if (!request && request.error().status != 400) std::abort();
            break;
        }
        case 3:
        case 7:
            if (auto value = norl::parse_json(text)) {
                norl::Json copy = *value;
                if (copy != *value) std::abort();
                (void)norl::dump_compact(copy);
            }
            break;
        default: {
            auto kind = data[0] % 2 == 1 ? norl::CompletionKind::chat : norl::CompletionKind::text;
            auto request = norl::read_completion_request(kind, text);
            if (!request && request.error().status != 400) std::abort();
        }
    }
    return 0;
}
