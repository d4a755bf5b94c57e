/*
 * Estimates whether each local model's weights fit in a computer's memory and builds the fit_check
 * reply. fit_check_tool measures this computer and lists the eligible models with their file
 * sizes. fit_scenario then checks the arguments and lets them override the measured memory and
 * chip. fit_check_reply runs estimate_fit on every model against the scenario's memory. Sizes and
 * budgets are computed in 128-bit arithmetic and saturated back to 64 bits, so huge inputs clamp
 * instead of wrapping.
 */
#include "norl_mcp/fit_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/utf8.h"
#include "engine/eligible_models.h"
#include "norl_mcp/mcp_constants.h"
#include "platform/fd_io.h"
#include "platform/system_info.h"
#include "release_flags.h"

namespace norl {
namespace {

using u128 = unsigned __int128;

// Ceiling for saturate; any 128-bit product above it is reported as this value.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kRamTwice = "Use ram_gb once.";
constexpr const char* kNoSpace = "Could not measure space in your models folder.";
// Shared by every ram rejection: a non-number, a non-finite value and one out of range.
const std::string kBadRam = "ram_gb must be from 1 to " + std::to_string(kMaxRamGigabytes) + ".";
const std::string kBadChip = "Use a chip name of at most " + std::to_string(kMaxChipBytes) + " characters.";
// The share of memory a model's weights may take.
constexpr std::uint64_t kWeightsPercentOfMemory = 60;
// Fixed text sent with every reply, whatever the scenario.
const std::string kEstimate = "Weights use at most " + std::to_string(kWeightsPercentOfMemory) +
                              "% of RAM. Context and other apps can reduce capacity. Chip name does not predict speed.";

// Clamps instead of truncating, so an overflowing need reads as the largest value, not a small
// wrapped one.
std::uint64_t saturate(u128 value) { return value > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(value); }

// Budget under the device guard: the smaller of three quarters of memory and memory less a reserve
// of max(2^31 bytes, a fifth). For 16e9 bytes the reserve is 3.2e9, so 12.8e9 remains, and three
// quarters is 12e9, so the budget is 12e9. For 4e9 bytes the 2^31 reserve wins, leaving
// 1,852,516,352. The percentages are taken after dividing, so the low bits of memory are dropped
// rather than overflowing.
std::uint64_t guarded_budget(std::uint64_t machine) {
    std::uint64_t reserve = std::max<std::uint64_t>(std::uint64_t{1} << 31, 20 * (machine / 100));
    std::uint64_t after_reserve = machine > reserve ? machine - reserve : 0;
    return std::min(3 * (machine / 4), after_reserve);
}

}  // namespace

// The class stays unknown when the size is missing or zero, or when the machine's memory is zero.
ModelFit estimate_fit(std::optional<std::uint64_t> file_size, std::uint64_t machine_bytes, bool device_guard) {
    ModelFit fit;
    fit.machine_bytes = machine_bytes;
    if (!file_size || *file_size == 0) return fit;
    std::uint64_t size = *file_size;
    // Rounds up: (100*size + 59) / 60. An 8e9-byte file needs 13,333,333,334 bytes. This is set
    // even when the memory is zero, which leaves the class unknown.
    fit.needs_bytes = saturate((u128{100} * size + kWeightsPercentOfMemory - 1) / kWeightsPercentOfMemory);
    if (machine_bytes == 0) return fit;
    // With the guard, the size plus a fifth must fit the guarded budget: on 16e9 bytes an 8e9 file
    // needs 9.6e9 against 12e9 and fits. Without it, the size must be at most 60% of memory,
    // checked as 100*size <= 60*memory with no division.
    bool fits = device_guard ? saturate(u128{size} + size / 5) <= guarded_budget(machine_bytes)
                             : u128{100} * size <= u128{kWeightsPercentOfMemory} * machine_bytes;
    fit.fit_class = fits ? FitClass::fits : FitClass::too_big;
    return fit;
}

// The checks run in this order: a doubled ram key, then the free-space measurement, then ram, then
// chip. The first failure is returned. The measured space only gates the call; its value is not
// used.
Result<FitScenario> fit_scenario(const Json& arguments, const MeasuredMachine& measured, bool space_measured) {
    if (arguments.contains("ram") && arguments.contains("ram_gb")) return fail(kRamTwice);
    if (!space_measured) return fail(kNoSpace);
    // Supplied is true for any non-empty arguments, even ones that change nothing.
    FitScenario scenario{measured.memory_bytes, measured.chip, !arguments.empty()};
    // ram_gb is taken when present, else ram; both keys together were refused above.
    const char* ram_key = arguments.contains("ram_gb") ? "ram_gb" : "ram";
    if (arguments.contains(ram_key)) {
        const Json& ram = arguments.at(ram_key);
        if (!ram.is_number()) return fail(kBadRam);
        double gigabytes = ram.get<double>();
        if (!std::isfinite(gigabytes) || gigabytes < 1 || gigabytes > kMaxRamGigabytes) return fail(kBadRam);
        // Decimal gigabytes, truncated toward zero: 1.5 becomes 1,500,000,000 bytes.
        scenario.machine_bytes = static_cast<std::uint64_t>(gigabytes * 1e9);
    }
    if (arguments.contains("chip")) {
        const Json& chip = arguments.at("chip");
        if (!chip.is_string()) return fail(kBadChip);
        const auto& text = chip.get_ref<const std::string&>();
        // The length limit counts bytes, and an empty name is refused.
        if (text.empty() || text.size() > kMaxChipBytes || has_control_character(text)) return fail(kBadChip);
        scenario.chip = text;
    }
    return scenario;
}

Json fit_check_reply(const FitScenario& scenario, const std::vector<FitModel>& models, bool device_guard) {
    Json list = Json::array();
    for (const FitModel& model : models) {
        ModelFit fit = estimate_fit(model.file_size, scenario.machine_bytes, device_guard);
        // A missing need is written as JSON null, not as zero.
        Json needs = fit.needs_bytes ? Json(*fit.needs_bytes) : Json(nullptr);
        list.push_back({{"model_id", model.id},
                        {"name", model.name},
                        {"fit", {{"class", enum_name(fit.fit_class)},
                                 {"needsBytes", needs},
                                 {"machineBytes", fit.machine_bytes}}}});
    }
    return {{"chip", scenario.chip},
            {"estimate", kEstimate},
            {"memoryBytes", scenario.machine_bytes},
            {"models", std::move(list)},
            {"source", scenario.supplied ? "supplied scenario with measured defaults" : "measured"}};
}

Result<Json> fit_check_tool(const std::filesystem::path& models_folder, const std::filesystem::path& data_dir,
                            const Json& arguments) {
    // Memory and processor are always this computer's; fit_scenario decides whether the arguments
    // replace them.
    MeasuredMachine measured{total_memory_bytes(), processor_brand()};
    bool space_measured = free_space_at(models_folder).has_value();
    FitScenario scenario = TRY(fit_scenario(arguments, measured, space_measured));
    std::vector<FitModel> models;
    for (const LocalModelEntry& entry : eligible_local_models(data_dir)) {
        auto facts = path_facts(entry.path);
        // A model whose file cannot be examined keeps no size, so it is listed with class unknown.
        models.push_back({entry.id, entry.name, facts ? std::optional(facts->size) : std::nullopt});
    }
    return fit_check_reply(scenario, models, device_guard_enabled());
}

}  // namespace norl
