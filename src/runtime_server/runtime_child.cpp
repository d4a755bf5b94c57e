#include "runtime_server/runtime_child.h"

#include "engine/llama_library.h"

namespace norl {

int run_runtime_server() {
    silence_llama_logging();
    return 1;
}

}  // namespace norl
