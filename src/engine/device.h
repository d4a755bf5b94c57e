#pragma once
#include <string_view>

namespace norl {

enum class Device { gpu, cpu };

// "gpu" or "cpu", as caches and labels write it.
inline std::string_view device_name(Device device) { return device == Device::gpu ? "gpu" : "cpu"; }

}  // namespace norl
