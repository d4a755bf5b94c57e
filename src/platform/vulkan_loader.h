#pragma once
// ggml's Vulkan back end is linked in and calls four functions of the Vulkan
// loader directly (vkGetInstanceProcAddr, vkGetDeviceProcAddr,
// vkGetPhysicalDeviceFeatures2, vkCmdCopyBuffer). vulkan_loader.cpp defines
// them: they forward to the system's loader, "libvulkan.so.1", opened at the
// first call once Vulkan is allowed. Before that, or when the loader is
// missing, Vulkan answers as if it could not initialise, and ggml goes on
// without Vulkan devices. So the program starts on computers without a
// loader, and a process that runs on the CPU never loads one.
namespace norl {

// Lets ggml's Vulkan back end use the system's Vulkan loader from now on.
// Called right before that back end is added to ggml's (engine/backend_set.h).
void allow_vulkan_loader();

}  // namespace norl
