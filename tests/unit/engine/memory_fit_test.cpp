/*
 * Checks the sizing rules used before a model loads. kv_bytes_per_token turns model dimensions
 * into cache bytes per token. fit_slot_count splits a memory budget into parallel slots within
 * device limits. per_slot_context and total_context size each slot's window, and
 * engine_thread_count picks threads. default_load_plan and plan_for_model choose offloaded layers,
 * where experts go and the micro batch. The first test feeds kv_bytes_per_token's result straight
 * into fit_slot_count, so the two are checked as one path.
 */
#include "engine/memory_fit.h"

#include <gtest/gtest.h>

namespace norl {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(MemoryFit, SlotCountFromTheMemoryBudget) {
    // 16 GiB, a 4 GiB model: budget 5476083300 bytes; 128-wide heads, 8 KV
    // heads, 32 layers and 4096 tokens need 536870912 bytes per slot.
    ModelDims dims{.trained_context = 32768, .embedding = 4096, .heads = 32, .kv_heads = 8, .layers = 32};
    // 4096 / 32 heads gives 128 per head; × 8 KV heads × 32 layers × 4 = 131072 bytes per token.
    std::uint64_t b = kv_bytes_per_token(dims);
    ASSERT_EQ(b, 131072u);
    std::uint64_t memory = 16 * kGiB, model = 4 * kGiB;
    // At 536870912 bytes per 4096-token slot, the budget holds 10 whole slots (5476083300 /
    // 536870912 ≈ 10.2), and the GPU case caps that at 8.
    EXPECT_EQ(fit_slot_count(model, b, 4096, std::nullopt, {Device::gpu, memory, 8}), 8u);
    // On the CPU the same budget gives fewer slots. A third field of 8 gives 4, 4 and 2 both give
    // 2, and 64 still gives 4, so the CPU count stays between two and four here.
    EXPECT_EQ(fit_slot_count(model, b, 4096, std::nullopt, {Device::cpu, memory, 8}), 4u);
    EXPECT_EQ(fit_slot_count(model, b, 4096, std::nullopt, {Device::cpu, memory, 4}), 2u);
    EXPECT_EQ(fit_slot_count(model, b, 4096, std::nullopt, {Device::cpu, memory, 2}), 2u);
    EXPECT_EQ(fit_slot_count(model, b, 4096, std::nullopt, {Device::cpu, memory, 64}), 4u);
    // 12 GiB leave 2899102920 bytes: five slots.
    EXPECT_EQ(fit_slot_count(model, b, 4096, std::nullopt, {Device::gpu, 12 * kGiB, 8}), 5u);
    // No room for one slot, or a model larger than the budget: one slot.
    EXPECT_EQ(fit_slot_count(model, b, 4096, std::nullopt, {Device::gpu, 8 * kGiB, 8}), 1u);
    // A 64 GiB model is larger than the 16 GiB memory, and the count falls back to one, never
    // zero.
    EXPECT_EQ(fit_slot_count(64 * kGiB, b, 4096, std::nullopt, {Device::gpu, memory, 8}), 1u);
    // A model size and per-token bytes at the 64-bit maximum must not wrap around into a large
    // slot count.
    EXPECT_EQ(fit_slot_count(~0ull, ~0ull, 4096, std::nullopt, {Device::gpu, memory, 8}), 1u);
}

TEST(MemoryFit, WishedSlotsCapTheCount) {
    SlotFit roomy{Device::gpu, 64 * kGiB, 16};
    // A wish of zero still gives one slot, and a wish below the fitted count is kept. A wish of
    // 100 is held to 8 on the GPU even with 16 in the third field.
    EXPECT_EQ(fit_slot_count(kGiB, 1024, 4096, 0u, roomy), 1u);
    EXPECT_EQ(fit_slot_count(kGiB, 1024, 4096, 3u, roomy), 3u);
    EXPECT_EQ(fit_slot_count(kGiB, 1024, 4096, 100u, roomy), 8u);
    // With one byte per token, a slot is only 4096 bytes, so only the cap of 8 bounds the count.
    EXPECT_EQ(fit_slot_count(kGiB, 0, 4096, std::nullopt, roomy), 8u);  // nothing per slot counts as one byte
}

TEST(MemoryFit, ContextPerSlotIsClampedToTheTrainedContext) {
    // The result is the smaller argument, never below 256. 2048 and 8192 give 2048, 2048 and 100
    // give 256 because 100 is under the floor, and 32768 and 4096 give 4096.
    EXPECT_EQ(per_slot_context(2048, 8192), 2048u);
    EXPECT_EQ(per_slot_context(2048, 100), 256u);
    EXPECT_EQ(per_slot_context(0, 8192), 256u);
    EXPECT_EQ(per_slot_context(100, 200), 256u);
    EXPECT_EQ(per_slot_context(32768, 4096), 4096u);
    // Eight slots of 4096 tokens total 32768. The product 8 × 4294967295 leaves 32 bits and
    // saturates at 4294967295 instead of wrapping.
    EXPECT_EQ(total_context(8, 4096), 32768u);
    EXPECT_EQ(total_context(8, 4294967295u), 4294967295u);
}

TEST(MemoryFit, KvBytesGuardAgainstZeroHeads) {
    // Zero heads and zero KV heads each count as one, so the head width is the whole 64-wide
    // embedding: 64 × 1 × 2 layers × 4 = 512. With 4 heads the width is 64 / 4 = 16.
    EXPECT_EQ(kv_bytes_per_token({.embedding = 64, .heads = 0, .kv_heads = 0, .layers = 2}), 64u * 1 * 2 * 4);
    EXPECT_EQ(kv_bytes_per_token({.embedding = 64, .heads = 4, .kv_heads = 2, .layers = 2}), 16u * 2 * 2 * 4);
}

TEST(MemoryFit, ThreadsAreHalfTheProcessorsWithinTwoToEight) {
    // Half the processor count, rounded down, clamped to 2..8: 1 and 4 give 2, 9 gives 4, 20 and
    // 128 give 8.
    EXPECT_EQ(engine_thread_count(1), 2u);
    EXPECT_EQ(engine_thread_count(4), 2u);
    EXPECT_EQ(engine_thread_count(9), 4u);
    EXPECT_EQ(engine_thread_count(20), 8u);
    EXPECT_EQ(engine_thread_count(128), 8u);
}

TEST(LoadPlan, DefaultsAndMixtureOfExpertsPlans) {
    LoadPlan gpu = default_load_plan(Device::gpu), cpu = default_load_plan(Device::cpu);
    EXPECT_EQ(gpu.gpu_layers, 999u);
    EXPECT_EQ(cpu.gpu_layers, 0u);
    EXPECT_TRUE(gpu.memory_mapped && cpu.memory_mapped);
    EXPECT_FALSE(gpu.experts_on_cpu || cpu.experts_on_cpu);
    EXPECT_EQ(gpu.micro_batch, 512u);

    ModelShape moe{.file_size = 31'000'000'000ull, .expert_bytes = 20'000'000'000ull, .expert_count = 128,
                   .experts_used = 8};
    // Renders a plan as layers, an optional experts-on-cpu marker, then micro batch, so each
    // expectation states all three choices in one string.
    auto plan = [](Device device, const std::optional<ModelShape>& shape, std::uint64_t memory, bool streaming) {
        LoadPlan p = plan_for_model(device, shape, memory, streaming);
        return std::to_string(p.gpu_layers) + (p.experts_on_cpu ? " experts-on-cpu " : " ") +
               std::to_string(p.micro_batch);
    };
    // The built-in flags leave expert streaming off: every model is dense.
    EXPECT_EQ(plan(Device::gpu, moe, 32 * kGiB, false), "999 512");
    // With streaming on, 64 GiB on the GPU keeps 999 layers and moves the experts to the CPU. At
    // 32 GiB the GPU plan drops to 0 layers with a micro batch of 64.
    EXPECT_EQ(plan(Device::gpu, moe, 64 * kGiB, true), "999 experts-on-cpu 512");
    EXPECT_EQ(plan(Device::gpu, moe, 32 * kGiB, true), "0 experts-on-cpu 64");
    // On the CPU, 64 GiB leaves the experts in place, while 48 GiB moves them to the CPU side.
    EXPECT_EQ(plan(Device::cpu, moe, 64 * kGiB, true), "0 512");
    EXPECT_EQ(plan(Device::cpu, moe, 48 * kGiB, true), "0 experts-on-cpu 512");
    // No shape, zero expert bytes or a single expert all give the plain GPU default, even with
    // streaming on.
    EXPECT_EQ(plan(Device::gpu, std::nullopt, 32 * kGiB, true), "999 512");
    ModelShape dense = moe;
    dense.expert_bytes = 0;
    EXPECT_EQ(plan(Device::gpu, dense, 32 * kGiB, true), "999 512");
    ModelShape one_expert = moe;
    one_expert.expert_count = 1;
    EXPECT_EQ(plan(Device::gpu, one_expert, 32 * kGiB, true), "999 512");
    // Products that would overflow 64 bits still compare correctly.
    ModelShape huge = moe;
    huge.file_size = ~0ull;
    EXPECT_EQ(plan(Device::cpu, huge, ~0ull, true), "0 experts-on-cpu 64");
}

}  // namespace
}  // namespace norl
