#pragma once

namespace norl {

// True when the system's Vulkan loader ("libvulkan.so.1", loaded at run
// time) lists an integrated, discrete or virtual GPU. Creates and destroys a
// Vulkan instance without layers or extensions; nothing is kept.
bool probe_vulkan_gpu();

}  // namespace norl
