#pragma once
// Sizing of one engine load from the model and this computer's total memory
// and processors: threads, context per slot, slot count and where the model's
// weights live (the load plan). The GPU's own memory is not measured.
#include <cstdint>
#include <optional>

#include "engine/device.h"
#include "engine/model_shape.h"

namespace norl {

struct LoadPlan {
    std::uint32_t gpu_layers = 0;
    bool memory_mapped = true;
    bool experts_on_cpu = false;
    std::uint32_t micro_batch = 512;
};

LoadPlan default_load_plan(Device device);

// Mixture-of-experts models (only while expert streaming is on) keep their
// experts in main memory on the GPU, or on the CPU when the file is larger
// than 60 % of the memory; files above 90 % of it load nothing onto the GPU.
LoadPlan plan_for_model(Device device, const std::optional<ModelShape>& shape, std::uint64_t total_memory,
                        bool expert_streaming);

// Half the logical processors, clamped to 2 ... 8.
std::uint32_t engine_thread_count(std::uint32_t logical_processors);
std::uint32_t engine_thread_count();

// What the sizing needs of a loaded model.
struct ModelDims {
    std::uint32_t trained_context = 0;
    std::uint32_t embedding = 0;
    std::uint32_t heads = 0;
    std::uint32_t kv_heads = 0;
    std::uint32_t layers = 0;
    std::uint64_t size_bytes = 0;
};

// The wished context clamped to 256 ... max(trained context, 256).
std::uint32_t per_slot_context(std::uint32_t trained_context, std::uint32_t wished);
// Keys and values of 16-bit floats for one token of one slot.
std::uint64_t kv_bytes_per_token(const ModelDims& dims);

struct SlotFit {
    Device device = Device::cpu;
    std::uint64_t total_memory = 0;
    std::uint32_t logical_processors = 1;
};
// 1 to 8 slots: what 60 % of the memory holds after the model and 512 MiB,
// capped by the device, then by the wish.
std::uint32_t fit_slot_count(std::uint64_t model_size, std::uint64_t kv_bytes_per_token, std::uint32_t context,
                             std::optional<std::uint32_t> slots_wished, const SlotFit& computer);

// slots × context, at most 4294967295.
std::uint32_t total_context(std::uint32_t slots, std::uint32_t context);

}  // namespace norl
