/*
 * Sizes one engine load from the model and the computer: the load plan, the thread count, the
 * context per slot, the bytes of keys and values per token, the slot count and the context for all
 * slots together. The slot count takes the output of per_slot_context and kv_bytes_per_token, and
 * total_context multiplies its result by that same context. Products that could overflow saturate
 * to the 64-bit maximum, so an impossible size reads as too large instead of wrapping to a small
 * one.
 */
#include "engine/memory_fit.h"

#include <algorithm>
#include <limits>

#include "platform/system_info.h"

namespace norl {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxSlots = 8;
constexpr std::uint32_t kMinContext = 256;
constexpr std::uint64_t kReserveBytes = 512ull << 20;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    // On overflow the result is the maximum, so a comparison against any budget treats it as not
    // fitting.
    return __builtin_mul_overflow(a, b, &product) ? kMaxU64 : product;
}

}  // namespace

LoadPlan default_load_plan(Device device) {
    return LoadPlan{.gpu_layers = device == Device::gpu ? 999u : 0u};
}

LoadPlan plan_for_model(Device device, const std::optional<ModelShape>& shape, std::uint64_t total_memory,
                        bool expert_streaming) {
    LoadPlan plan = default_load_plan(device);
    if (!shape) return plan;
    bool mixture = expert_streaming && shape->expert_count >= 2 && shape->experts_used >= 1 && shape->expert_bytes != 0;
    if (!mixture) return plan;
    using Wide = unsigned __int128;
    Wide size = shape->file_size, memory = total_memory;
    // The 128-bit values keep memory * 3 from overflowing; on the CPU, for example, 32 GiB of
    // memory and a 20 GiB file give 100 GiB > 96 GiB, so the experts plan applies.
    bool expert_plan = device == Device::gpu ? size != 0 : size * 5 > memory * 3;
    if (!expert_plan) return plan;
    plan.experts_on_cpu = true;
    // For example, with 32 GiB of memory the limit is 28.8 GiB.
    if (size > memory * 9 / 10) {
        plan.gpu_layers = 0;
        plan.micro_batch = 64;
    }
    return plan;
}

std::uint32_t engine_thread_count(std::uint32_t logical_processors) {
    // For example, 6 processors give 3, 1 gives 2 and 24 give 8.
    return std::clamp(logical_processors / 2, 2u, 8u);
}

std::uint32_t engine_thread_count() { return engine_thread_count(logical_processor_count()); }

std::uint32_t per_slot_context(std::uint32_t trained_context, std::uint32_t wished) {
    // A trained context of 0 counts as 256; for example, a trained context of 4096 with a wish of
    // 100000 gives 4096, and a wish of 100 gives 256.
    std::uint32_t trained = std::max(trained_context, kMinContext);
    return std::max(std::min(trained, wished), kMinContext);
}

std::uint64_t kv_bytes_per_token(const ModelDims& dims) {
    // Zero heads count as one, which avoids a division by zero; embedding 4096, 32 heads, 8 kv
    // heads and 32 layers give 128 × 8 × 32 × 4 = 131072 bytes.
    std::uint64_t head_size = dims.embedding / std::max(dims.heads, 1u);
    std::uint64_t bytes = saturating_mul(head_size, std::max(dims.kv_heads, 1u));
    return saturating_mul(saturating_mul(bytes, dims.layers), 4);
}

std::uint32_t fit_slot_count(std::uint64_t model_size, std::uint64_t kv_bytes_per_token, std::uint32_t context,
                             std::optional<std::uint32_t> slots_wished, const SlotFit& computer) {
    // Dividing first keeps the product from overflowing.
    std::uint64_t usable = 6 * (computer.total_memory / 10);
    std::uint64_t needed = model_size > kMaxU64 - kReserveBytes ? kMaxU64 : model_size + kReserveBytes;
    std::uint64_t budget = usable > needed ? usable - needed : 0;
    std::uint64_t per_slot = std::max<std::uint64_t>(saturating_mul(kv_bytes_per_token, context), 1);
    std::uint32_t cap =
        computer.device == Device::gpu ? kMaxSlots : std::clamp(computer.logical_processors / 2, 2u, 4u);
    std::uint32_t slots = 1;
    // For example, 16 GiB of memory gives about 9.6 GiB usable, a 4 GiB model leaves about 5.1
    // GiB, and 512 MiB per slot fits 10 slots, capped to 8 on the GPU; when not even one slot
    // fits, one slot is still returned.
    if (per_slot <= budget) {
        slots = static_cast<std::uint32_t>(std::min<std::uint64_t>(budget / per_slot, std::min(kMaxSlots, cap)));
    }
    // A wish can lower the fitted count but never raise it, and a wish of 0 still gives one slot.
    if (slots_wished) slots = std::max(std::min(slots, *slots_wished), 1u);
    return slots;
}

std::uint32_t total_context(std::uint32_t slots, std::uint32_t context) {
    // The product is taken in 64 bits, so 8 slots of 2^31 tokens clamp to the 32-bit maximum
    // instead of wrapping.
    std::uint64_t total = std::uint64_t{slots} * context;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace norl
