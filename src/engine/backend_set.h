#pragma once
// ggml's set of back ends, made once per process when the llama.cpp library
// is first initialised. Vulkan is not allowed then, so the set starts with
// the CPU alone; ggml's Vulkan back end joins it at the first chat load that
// may run on the GPU, whether or not the file-search embedder (always on the
// CPU) initialised the library before. A process on the CPU never loads
// anything of Vulkan.
#include <shared_mutex>

namespace norl {

// Lets this process use the system's Vulkan loader and adds ggml's Vulkan
// back end to the set when Vulkan starts and the set lacks it. Called from
// the thread that loads chat models, with a library handle held: the set
// exists then, and ggml never makes it at the same time on another thread.
void add_vulkan_backend();

// Held while making llama.cpp models or contexts on any other thread: ggml
// reads its set of back ends then, and the set grows only while nobody holds
// this.
std::shared_lock<std::shared_mutex> hold_backend_set();

}  // namespace norl
