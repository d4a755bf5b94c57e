#pragma once
// The process-wide llama.cpp library: initialised when the first holder
// takes a handle, freed when the last one lets go. The serving model and the
// file-search embedder each hold a handle while their model lives.
#include <cstddef>
#include <expected>

#include "engine/engine_state.h"

namespace norl {

// One holder of the initialised library. Copying adds a holder; destroying
// (or moving from) releases one, and the last release frees the library.
class LlamaLibraryHandle {
public:
    LlamaLibraryHandle(const LlamaLibraryHandle& other);
    LlamaLibraryHandle& operator=(const LlamaLibraryHandle& other);
    LlamaLibraryHandle(LlamaLibraryHandle&& other) noexcept;
    LlamaLibraryHandle& operator=(LlamaLibraryHandle&& other) noexcept;
    ~LlamaLibraryHandle();

private:
    friend std::expected<LlamaLibraryHandle, EngineState> llama_backend_handle();
    LlamaLibraryHandle() = default;
    void release();

    bool held_ = false;
};

// A handle to the library, initialising it (with its logging silenced) when
// no handle is alive.
std::expected<LlamaLibraryHandle, EngineState> llama_backend_handle();

// Live handles, for tests and diagnostics.
std::size_t llama_library_holders();

// Sends everything llama.cpp and ggml log away from standard output, which
// belongs to the child's status lines.
void silence_llama_logging();

}  // namespace norl
