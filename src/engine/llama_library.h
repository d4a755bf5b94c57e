#pragma once

namespace norl {

// Sends everything llama.cpp and ggml log away from standard output, which
// belongs to the child's status lines.
void silence_llama_logging();

}  // namespace norl
