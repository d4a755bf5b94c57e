// The runtime child's readers of outside input on arbitrary bytes: the
// configuration line and the two completion request bodies. Each must
// accept or refuse, never crash or hang; a refusal of a body is always a
// 400.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime_server/openai_request.h"
#include "runtime_server/serve_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: (void)norl::parse_serve_config(text); break;
        default: {
            auto kind = data[0] % 3 == 1 ? norl::CompletionKind::chat : norl::CompletionKind::text;
            auto request = norl::read_completion_request(kind, text);
            if (!request && request.error().status != 400) std::abort();
        }
    }
    return 0;
}
