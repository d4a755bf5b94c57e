#pragma once
// The few pieces of the Vulkan loader's C interface that the GPU probe and
// the loader forwarding use, declared here so that our own code needs neither
// the Vulkan headers nor the loader at build time.
#include <cstdint>

namespace norl::vk {

using Result = std::int32_t;
inline constexpr Result kSuccess = 0;
inline constexpr Result kIncomplete = 5;
inline constexpr Result kErrorInitializationFailed = -3;

using Instance = struct InstanceT*;
using PhysicalDevice = struct PhysicalDeviceT*;
using Device = struct DeviceT*;
using CommandBuffer = struct CommandBufferT*;
using Buffer = struct BufferT*;

inline constexpr std::uint32_t kApiVersion10 = 1u << 22;
inline constexpr std::int32_t kStructureTypeApplicationInfo = 0;
inline constexpr std::int32_t kStructureTypeInstanceCreateInfo = 1;

// Device types that count as a GPU: integrated, discrete and virtual.
inline constexpr std::uint32_t kDeviceTypeIntegratedGpu = 1;
inline constexpr std::uint32_t kDeviceTypeDiscreteGpu = 2;
inline constexpr std::uint32_t kDeviceTypeVirtualGpu = 3;
inline constexpr std::uint32_t kDeviceTypeCpu = 4;

struct ApplicationInfo {
    std::int32_t type = kStructureTypeApplicationInfo;
    const void* next = nullptr;
    const char* application_name = nullptr;
    std::uint32_t application_version = 0;
    const char* engine_name = nullptr;
    std::uint32_t engine_version = 0;
    std::uint32_t api_version = kApiVersion10;
};

struct InstanceCreateInfo {
    std::int32_t type = kStructureTypeInstanceCreateInfo;
    const void* next = nullptr;
    std::uint32_t flags = 0;
    const ApplicationInfo* application_info = nullptr;
    std::uint32_t layer_count = 0;
    const char* const* layer_names = nullptr;
    std::uint32_t extension_count = 0;
    const char* const* extension_names = nullptr;
};

// The leading fields of VkPhysicalDeviceProperties; the tail is room for the
// rest, which is larger than the real structure needs.
struct PhysicalDeviceProperties {
    std::uint32_t api_version;
    std::uint32_t driver_version;
    std::uint32_t vendor_id;
    std::uint32_t device_id;
    std::uint32_t device_type;
    char device_name[256];
    alignas(8) unsigned char rest[2048];
};

using VoidFunction = void (*)();
using GetInstanceProcAddr = VoidFunction (*)(Instance, const char*);
using CreateInstance = Result (*)(const InstanceCreateInfo*, const void*, Instance*);
using DestroyInstance = void (*)(Instance, const void*);
using EnumeratePhysicalDevices = Result (*)(Instance, std::uint32_t*, PhysicalDevice*);
using GetPhysicalDeviceProperties = void (*)(PhysicalDevice, PhysicalDeviceProperties*);
using GetDeviceProcAddr = VoidFunction (*)(Device, const char*);
using GetPhysicalDeviceFeatures2 = void (*)(PhysicalDevice, void*);
using CmdCopyBuffer = void (*)(CommandBuffer, Buffer, Buffer, std::uint32_t, const void*);

}  // namespace norl::vk
