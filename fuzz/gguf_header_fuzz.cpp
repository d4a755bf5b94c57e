// The GGUF header check on arbitrary bytes: it must refuse or accept, never
// crash, hang or allocate without bound.
#include "engine/model_format.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norl::UniqueFd fd = fuzz_input_file(data, size);
    auto header = norl::read_gguf_header(fd.get());
    if (!header && header.error().message != norl::kInvalidGgufText) std::abort();
    return 0;
}
