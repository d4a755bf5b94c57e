#pragma once
// fit_check: will each installed model's weights fit this computer's memory,
// or the memory of a computer the agent describes? Nothing leaves the
// computer and no speed is promised.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/enum_names.h"
#include "core/json.h"
#include "core/result.h"

namespace norl {

enum class FitClass { fits, too_big, unknown };

template <>
struct EnumNames<FitClass> {
    static constexpr std::array<std::string_view, 3> kList{"fits", "tooBig", "unknown"};
};

struct ModelFit {
    FitClass fit_class = FitClass::unknown;
    // The file size over the share of memory weights may take, rounded up;
    // none when the size is unknown or zero.
    std::optional<std::uint64_t> needs_bytes;
    std::uint64_t machine_bytes = 0;
};

// With the device guard the budget keeps a quarter of memory, and at least
// 2 GiB or a fifth of it, free for the system.
ModelFit estimate_fit(std::optional<std::uint64_t> file_size, std::uint64_t machine_bytes, bool device_guard);

struct MeasuredMachine {
    std::uint64_t memory_bytes = 0;  // total physical memory
    std::string chip;                // the first processor's brand, trimmed
};

// The machine the estimate is for: measured, or described by the arguments.
struct FitScenario {
    std::uint64_t machine_bytes = 0;
    std::string chip;
    bool supplied = false;  // any argument at all was given
};

// Checks the arguments in the tool's order; `space_measured` tells whether
// the free space of the models folder could be measured. The refusal is the
// sentence for the agent.
Result<FitScenario> fit_scenario(const Json& arguments, const MeasuredMachine& measured, bool space_measured);

struct FitModel {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> file_size;  // none when it cannot be read
};

Json fit_check_reply(const FitScenario& scenario, const std::vector<FitModel>& models, bool device_guard);

// The whole tool for a profile: this computer's memory, processor and the
// free space of its models folder, the eligible models of its library.
Result<Json> fit_check_tool(const std::filesystem::path& models_folder, const std::filesystem::path& data_dir,
                            const Json& arguments);

}  // namespace norl
