#pragma once
// The remembered choice between the GPU and the CPU, per computer and model
// size class, in backend-choice.json of the data directory, and the rule
// that turns two measurements into a choice.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/device.h"

namespace norl {

// One measurement on one device.
struct Bench {
    double prefill_ms = 0;  // the benchmark prompt (at most 64 tokens) in one batch
    double decode_ms = 0;   // average single-token step over 8 steps
};

struct BackendChoiceEntry {
    std::optional<Device> choice;
    std::optional<Bench> gpu;
    std::optional<Bench> cpu;
};

// "lt1g", "1-2g", "2-4g", "4-8g", "8-16g" or "16g+".
std::string_view model_size_class(std::uint64_t file_size);

struct ComputerFacts {
    std::string os;
    std::string processor_brand;
    std::uint64_t total_memory = 0;
    std::string visible_vulkan_devices;  // GGML_VK_VISIBLE_DEVICES
};
ComputerFacts this_computer();

// os|brand|whole GiB of memory|visible devices|size class
std::string backend_choice_key(const ComputerFacts& computer, std::uint64_t model_file_size);
// The key of a model file on this computer (size 0 when unreadable).
std::string backend_choice_key_for(const std::filesystem::path& model_path);

// Sorted by key; empty when the file is missing, unreadable or invalid.
std::map<std::string, BackendChoiceEntry> read_backend_choice(const std::filesystem::path& data_dir);

// Stores one entry, keeping the others.
Result<void> write_backend_choice(const std::filesystem::path& data_dir, const std::string& key, Device choice,
                                  const std::optional<Bench>& gpu, const std::optional<Bench>& cpu);

struct MeasuredChoice {
    Device device;
    bool store;  // only a choice between two measurements is remembered
};
// Both measured: the GPU while its cost (prefill + 32 decode steps) is finite
// and at most 1.15 times the CPU's. One measured: that device. None: the GPU.
MeasuredChoice choose_by_measurement(const std::optional<Bench>& gpu, const std::optional<Bench>& cpu);

}  // namespace norl
