#include "engine/backend_set.h"

#include <ggml-backend.h>
#if NORL_GGML_VULKAN
#include <ggml-vulkan.h>
#endif

#include <cstdlib>
#include <mutex>

#include "platform/vulkan_loader.h"

namespace norl {

namespace {

std::shared_mutex& backend_set_lock() {
    static std::shared_mutex lock;
    return lock;
}

}  // namespace

std::shared_lock<std::shared_mutex> hold_backend_set() { return std::shared_lock(backend_set_lock()); }

#if NORL_GGML_VULKAN

namespace {

bool in_backend_set(ggml_backend_reg_t backend) {
    auto look = hold_backend_set();
    for (std::size_t i = 0; i < ggml_backend_reg_count(); ++i) {
        if (ggml_backend_reg_get(i) == backend) return true;
    }
    return false;
}

}  // namespace

void add_vulkan_backend() {
    allow_vulkan_loader();
    // ggml's own switch for leaving Vulkan out.
    if (std::getenv("GGML_DISABLE_VULKAN") != nullptr) return;
    // Null while Vulkan cannot start (no loader, no instance); the next
    // load tries again.
    ggml_backend_reg_t vulkan = ggml_backend_vk_reg();
    if (vulkan == nullptr || in_backend_set(vulkan)) return;
    std::unique_lock change(backend_set_lock());
    ggml_backend_register(vulkan);
}

#else

// This build's llama.cpp has no Vulkan back end: everything runs on the CPU.
void add_vulkan_backend() {}

#endif

}  // namespace norl
