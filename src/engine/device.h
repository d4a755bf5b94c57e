#pragma once
#include <array>
#include <string_view>

#include "core/enum_names.h"

namespace norl {

enum class Device { gpu, cpu };

// As caches, labels and QM_BACKEND write it.
template <>
struct EnumNames<Device> {
    static constexpr std::array<std::string_view, 2> kList{"gpu", "cpu"};
};

}  // namespace norl
