#pragma once
// Whether a Vulkan GPU is there for the engine. Looking loads the system's
// Vulkan loader and with it every installed driver, and some drivers can
// never be unloaded again (Mesa's software driver keeps its compiler
// resident), so the engine asks a short-lived helper process instead.
#include <optional>
#include <string_view>

namespace norl {

// True when this process's Vulkan loader ("libvulkan.so.1", loaded at run
// time) lists a device that ggml's Vulkan back end would use: an integrated,
// discrete or virtual GPU; or, when `visible_devices` (the value of
// GGML_VK_VISIBLE_DEVICES) is given, the devices it names by index, whatever
// their type, provided it names at least one and every index exists. Creates
// and destroys a Vulkan instance without layers or extensions.
bool probe_vulkan_gpu_here(std::optional<std::string_view> visible_devices);

// The same answer, from this program run again as a helper with the
// arguments below, so that nothing of Vulkan enters this process. No GPU when
// the helper cannot run.
bool probe_vulkan_gpu();

// The helper's side, called first thing in main: when the command line
// (after the program name) is kVulkanProbeArgs, probes with this process's
// GGML_VK_VISIBLE_DEVICES and ends the process with exit code 0 for a GPU, 1
// for none; otherwise returns. The helper ends with std::_Exit: the drivers
// it loaded have nothing to finish, and their end-of-process checks and
// clean-up are not ours to run.
inline constexpr std::string_view kVulkanProbeArgs[] = {"--qm-runtime", "--probe-vulkan"};
void serve_vulkan_probe_if_asked(int argc, char** argv);

}  // namespace norl
