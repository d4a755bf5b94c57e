#include "engine/llama_library.h"

#include <llama.h>

namespace norl {

void silence_llama_logging() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

}  // namespace norl
