#include "platform/vulkan_probe.h"

#include <dlfcn.h>

#include <memory>
#include <vector>

#include "platform/vulkan_abi.h"

namespace norl {

namespace {

struct LibraryClose {
    void operator()(void* library) const { ::dlclose(library); }
};

template <class Function>
Function instance_function(vk::GetInstanceProcAddr lookup, vk::Instance instance, const char* name) {
    return reinterpret_cast<Function>(lookup(instance, name));
}

// Device count first, then the list; a list that grew meanwhile starts over.
std::vector<vk::PhysicalDevice> list_devices(vk::EnumeratePhysicalDevices enumerate, vk::Instance instance) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint32_t count = 0;
        if (enumerate(instance, &count, nullptr) != vk::kSuccess) return {};
        std::vector<vk::PhysicalDevice> devices(count);
        vk::Result result = enumerate(instance, &count, devices.data());
        if (result == vk::kIncomplete) continue;
        if (result != vk::kSuccess) return {};
        devices.resize(count);
        return devices;
    }
    return {};
}

bool has_gpu(vk::GetInstanceProcAddr lookup, vk::Instance instance) {
    auto enumerate = instance_function<vk::EnumeratePhysicalDevices>(lookup, instance, "vkEnumeratePhysicalDevices");
    auto properties_of =
        instance_function<vk::GetPhysicalDeviceProperties>(lookup, instance, "vkGetPhysicalDeviceProperties");
    if (enumerate == nullptr || properties_of == nullptr) return false;
    auto properties = std::make_unique<vk::PhysicalDeviceProperties>();
    for (vk::PhysicalDevice device : list_devices(enumerate, instance)) {
        properties_of(device, properties.get());
        std::uint32_t type = properties->device_type;
        if (type == vk::kDeviceTypeIntegratedGpu || type == vk::kDeviceTypeDiscreteGpu ||
            type == vk::kDeviceTypeVirtualGpu) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool probe_vulkan_gpu() {
    std::unique_ptr<void, LibraryClose> library(::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL));
    if (!library) return false;
    auto lookup = reinterpret_cast<vk::GetInstanceProcAddr>(::dlsym(library.get(), "vkGetInstanceProcAddr"));
    if (lookup == nullptr) return false;
    auto create = instance_function<vk::CreateInstance>(lookup, nullptr, "vkCreateInstance");
    if (create == nullptr) return false;
    vk::ApplicationInfo application;
    vk::InstanceCreateInfo info;
    info.application_info = &application;
    vk::Instance instance = nullptr;
    if (create(&info, nullptr, &instance) != vk::kSuccess || instance == nullptr) return false;
    bool found = has_gpu(lookup, instance);
    if (auto destroy = instance_function<vk::DestroyInstance>(lookup, instance, "vkDestroyInstance")) {
        destroy(instance, nullptr);
    }
    return found;
}

}  // namespace norl
