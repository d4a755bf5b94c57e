#include "platform/vulkan_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/vulkan_abi.h"

namespace norl {

namespace {

std::atomic<bool> vulkan_allowed{false};

// The system's loader, opened once Vulkan is allowed and kept for the life of
// the process (ggml keeps its instance); null before, or without a loader.
void* system_loader() {
    if (!vulkan_allowed.load()) return nullptr;
    static void* const library = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    return library;
}

template <class Function>
Function loader_function(const char* name) {
    void* library = system_loader();
    return library == nullptr ? nullptr : reinterpret_cast<Function>(::dlsym(library, name));
}

// The instance-less functions ggml calls first, for when there is no loader
// to answer: each reports an initialisation failure, which ggml takes as "no
// Vulkan".
vk::Result no_instance_version(std::uint32_t*) { return vk::kErrorInitializationFailed; }
vk::Result no_instance_extensions(const char*, std::uint32_t*, void*) { return vk::kErrorInitializationFailed; }
vk::Result no_instance_layers(std::uint32_t*, void*) { return vk::kErrorInitializationFailed; }
vk::Result no_instance(const void*, const void*, vk::Instance*) { return vk::kErrorInitializationFailed; }

vk::VoidFunction failing_global_function(const char* name) {
    if (std::strcmp(name, "vkEnumerateInstanceVersion") == 0) {
        return reinterpret_cast<vk::VoidFunction>(&no_instance_version);
    }
    if (std::strcmp(name, "vkEnumerateInstanceExtensionProperties") == 0) {
        return reinterpret_cast<vk::VoidFunction>(&no_instance_extensions);
    }
    if (std::strcmp(name, "vkEnumerateInstanceLayerProperties") == 0) {
        return reinterpret_cast<vk::VoidFunction>(&no_instance_layers);
    }
    if (std::strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<vk::VoidFunction>(&no_instance);
    return nullptr;
}

}  // namespace

void allow_vulkan_loader() { vulkan_allowed.store(true); }

}  // namespace norl

namespace vk = norl::vk;

// Hidden, so that only the statically linked ggml binds to these and never a
// library loaded at run time (the loader itself, or its drivers).
#define NORL_VULKAN_ENTRY extern "C" __attribute__((visibility("hidden")))

NORL_VULKAN_ENTRY vk::VoidFunction vkGetInstanceProcAddr(vk::Instance instance, const char* name) {
    vk::VoidFunction found = nullptr;
    if (auto forward = norl::loader_function<vk::GetInstanceProcAddr>("vkGetInstanceProcAddr")) {
        found = forward(instance, name);
    }
    if (found == nullptr && instance == nullptr) return norl::failing_global_function(name);
    return found;
}

// The functions below are reached only through a device made from an
// instance, so the loader is open by the time they are first called.

NORL_VULKAN_ENTRY vk::VoidFunction vkGetDeviceProcAddr(vk::Device device, const char* name) {
    static const auto forward = norl::loader_function<vk::GetDeviceProcAddr>("vkGetDeviceProcAddr");
    return forward(device, name);
}

NORL_VULKAN_ENTRY void vkGetPhysicalDeviceFeatures2(vk::PhysicalDevice device, void* features) {
    static const auto forward =
        norl::loader_function<vk::GetPhysicalDeviceFeatures2>("vkGetPhysicalDeviceFeatures2");
    forward(device, features);
}

NORL_VULKAN_ENTRY void vkCmdCopyBuffer(vk::CommandBuffer commands, vk::Buffer source, vk::Buffer target,
                                       std::uint32_t region_count, const void* regions) {
    static const auto forward = norl::loader_function<vk::CmdCopyBuffer>("vkCmdCopyBuffer");
    forward(commands, source, target, region_count, regions);
}
