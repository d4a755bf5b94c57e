/*
 * Decides whether a Vulkan GPU is usable by loading the system loader, creating a bare instance
 * and listing its physical devices, either in this process or in a child process. probe_vulkan_gpu
 * reruns this executable with kVulkanProbeArgs and reads the child's exit code.
 * serve_vulkan_probe_if_asked is that child's entry: it calls probe_vulkan_gpu_here and exits at
 * once. A step that fails answers no GPU rather than an error.
 */
#include "platform/vulkan_probe.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_spawn.h"
#include "platform/vulkan_abi.h"

namespace norl {

namespace {

// Closes the loader on each return path of probe_vulkan_gpu_here, after the instance has been
// destroyed.
struct LibraryClose {
    void operator()(void* library) const { ::dlclose(library); }
};

template <class Function>
Function instance_function(vk::GetInstanceProcAddr lookup, vk::Instance instance, const char* name) {
    return reinterpret_cast<Function>(lookup(instance, name));
}

// Device count first, then the list; a list that grew meanwhile starts over.
std::vector<vk::PhysicalDevice> list_devices(vk::EnumeratePhysicalDevices enumerate, vk::Instance instance) {
    // At most eight rounds; if the list keeps growing through all of them, the result is empty,
    // the same as a failure.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint32_t count = 0;
        if (enumerate(instance, &count, nullptr) != vk::kSuccess) return {};
        std::vector<vk::PhysicalDevice> devices(count);
        vk::Result result = enumerate(instance, &count, devices.data());
        if (result == vk::kIncomplete) continue;
        if (result != vk::kSuccess) return {};
        // The second call may report fewer devices than the first.
        devices.resize(count);
        return devices;
    }
    return {};
}

bool is_gpu(vk::GetPhysicalDeviceProperties properties_of, vk::PhysicalDevice device) {
    // The buffer is about 2.3 KiB, so it goes on the heap.
    auto properties = std::make_unique<vk::PhysicalDeviceProperties>();
    properties_of(device, properties.get());
    std::uint32_t type = properties->device_type;
    return type == vk::kDeviceTypeIntegratedGpu || type == vk::kDeviceTypeDiscreteGpu ||
           type == vk::kDeviceTypeVirtualGpu;
}

// The indices ggml reads from GGML_VK_VISIBLE_DEVICES: numbers separated by
// commas or spaces, up to the first text that is none.
std::vector<std::size_t> visible_indices(std::string_view text) {
    std::string list(text);
    for (char& c : list) {
        if (c == ',') c = ' ';
    }
    std::istringstream numbers(list);
    std::vector<std::size_t> indices;
    // Because commas were turned into spaces, "0, 2,x,3" reads as 0 and 2 and stops at x.
    for (std::size_t index = 0; numbers >> index;) indices.push_back(index);
    return indices;
}

bool has_gpu(vk::GetInstanceProcAddr lookup, vk::Instance instance, std::optional<std::string_view> visible_devices) {
    auto enumerate = instance_function<vk::EnumeratePhysicalDevices>(lookup, instance, "vkEnumeratePhysicalDevices");
    auto properties_of =
        instance_function<vk::GetPhysicalDeviceProperties>(lookup, instance, "vkGetPhysicalDeviceProperties");
    if (enumerate == nullptr || properties_of == nullptr) return false;
    std::vector<vk::PhysicalDevice> devices = list_devices(enumerate, instance);
    if (visible_devices) {
        // ggml uses exactly the named devices, and none at all when one of
        // the indices does not exist.
        std::vector<std::size_t> indices = visible_indices(*visible_devices);
        // Device type is ignored here: with two devices, "0,1" counts as a GPU and "0,2" does not.
        return !indices.empty() &&
               std::ranges::all_of(indices, [&](std::size_t index) { return index < devices.size(); });
    }
    // Without the variable, only an integrated, discrete or virtual GPU counts; a CPU device does
    // not.
    return std::ranges::any_of(devices, [&](vk::PhysicalDevice device) { return is_gpu(properties_of, device); });
}

}  // namespace

bool probe_vulkan_gpu_here(std::optional<std::string_view> visible_devices) {
    std::unique_ptr<void, LibraryClose> library(::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL));
    if (!library) return false;
    auto lookup = reinterpret_cast<vk::GetInstanceProcAddr>(::dlsym(library.get(), "vkGetInstanceProcAddr"));
    if (lookup == nullptr) return false;
    // vkCreateInstance is a global command, so it is looked up with a null instance.
    auto create = instance_function<vk::CreateInstance>(lookup, nullptr, "vkCreateInstance");
    if (create == nullptr) return false;
    vk::ApplicationInfo application;
    vk::InstanceCreateInfo info;
    info.application_info = &application;
    vk::Instance instance = nullptr;
    if (create(&info, nullptr, &instance) != vk::kSuccess || instance == nullptr) return false;
    bool found = has_gpu(lookup, instance, visible_devices);
    // The instance is destroyed here, before the library's deleter closes the loader at the end of
    // the scope.
    if (auto destroy = instance_function<vk::DestroyInstance>(lookup, instance, "vkDestroyInstance")) {
        destroy(instance, nullptr);
    }
    return found;
}

bool probe_vulkan_gpu() {
    auto program = current_executable();
    if (!program) return false;
    auto helper = spawn_piped(*program, {std::begin(kVulkanProbeArgs), std::end(kVulkanProbeArgs)}, {});
    if (!helper) return false;
    helper->stdin_write.reset();  // the helper reads nothing
    // Only exit code 0 counts as a GPU.
    return wait_for_exit(helper->pid) == 0;
}

void serve_vulkan_probe_if_asked(int argc, char** argv) {
    if (!std::ranges::equal(std::vector<std::string_view>(argv + 1, argv + argc), kVulkanProbeArgs)) return;
    const char* visible = std::getenv("GGML_VK_VISIBLE_DEVICES");
    // An unset variable gives nullopt and the device-type rule; a set but empty one gives no
    // indices and so no GPU.
    std::_Exit(probe_vulkan_gpu_here(visible ? std::optional<std::string_view>(visible) : std::nullopt) ? 0 : 1);
}

}  // namespace norl
