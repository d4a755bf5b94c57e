/*
 * Tests the record of which device, GPU or CPU, to use for each computer and model size. The key
 * is built from computer facts and a size class, and the record is kept in backend-choice.json
 * with one entry per key. The tests cover the writer's byte layout, the reader's rules, and the
 * rule that picks a device from two timings. They also check the two text forms of the engine
 * state. Each test uses its own temporary data folder.
 */
#include "engine/backend_choice.h"

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "temp_dir.h"

namespace norl {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Size-class boundaries fall on multiples of this, 2^30 bytes.
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(BackendChoice, KeyDescribesTheComputerAndTheModelSizeClass) {
    // The fields appear in the key in this order, split by bars. The memory shows as 31, so the
    // extra 5 bytes are dropped and memory is written in whole GiB.
    ComputerFacts computer{"linux", "Fast CPU 9000", 31 * kGiB + 5, ""};
    // 5,000,000,000 bytes is about 4.66 GiB, so it falls in 4-8g. The empty device list leaves two
    // bars side by side.
    EXPECT_EQ(backend_choice_key(computer, 5'000'000'000ull), "linux|Fast CPU 9000|31||4-8g");
    computer.visible_vulkan_devices = "0,1";
    // Size 0 lands in lt1g, and the device list goes into the key as given.
    EXPECT_EQ(backend_choice_key(computer, 0), "linux|Fast CPU 9000|31|0,1|lt1g");
    // Each size sits on a boundary or one byte below it, which shows each class takes its lower
    // bound and excludes its upper one. ~0ull shows 16g+ has no top.
    const std::pair<std::uint64_t, const char*> classes[] = {
        {kGiB - 1, "lt1g"},       {kGiB, "1-2g"},          {2 * kGiB, "2-4g"},      {4 * kGiB - 1, "2-4g"},
        {4 * kGiB, "4-8g"},       {8 * kGiB, "8-16g"},     {16 * kGiB - 1, "8-16g"}, {16 * kGiB, "16g+"},
        {~0ull, "16g+"},
    };
    for (const auto& [size, name] : classes) EXPECT_EQ(model_size_class(size), name) << size;
    // This holds only when the tests run on Linux.
    EXPECT_EQ(this_computer().os, "linux");
}

TEST(BackendChoice, WritesEntriesInKeyOrderAndKeepsOthers) {
    TempDir data;
    // b is written before a, yet the file lists a first, so entries are sorted by key rather than
    // by write order, and the second write keeps the first entry.
    ASSERT_TRUE(write_backend_choice(data.path(), "linux|b", Device::cpu, Bench{100, 20}, Bench{80, 15}).has_value());
    ASSERT_TRUE(write_backend_choice(data.path(), "linux|a", Device::gpu, std::nullopt, Bench{1.5, 0.25}).has_value());
    // The bytes must match exactly: two-space indent, fields in the order choice, gpu, cpu,
    // timings as prefillMs then decodeMs, whole numbers written with ".0", and a missing bench
    // written as null.
    EXPECT_EQ(read_file(data / "backend-choice.json"), R"({
  "linux|a": {
    "choice": "gpu",
    "gpu": null,
    "cpu": {
      "prefillMs": 1.5,
      "decodeMs": 0.25
    }
  },
  "linux|b": {
    "choice": "cpu",
    "gpu": {
      "prefillMs": 100.0,
      "decodeMs": 20.0
    },
    "cpu": {
      "prefillMs": 80.0,
      "decodeMs": 15.0
    }
  }
})");
    auto entries = read_backend_choice(data.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries["linux|a"].choice, Device::gpu);
    // A null bench reads back as an empty optional.
    EXPECT_FALSE(entries["linux|a"].gpu);
    EXPECT_EQ(entries["linux|b"].gpu->decode_ms, 20);
}

TEST(BackendChoice, ReaderIsLenientOnKeysAndStrictOnValues) {
    TempDir data;
    auto read = [&](const std::string& text) {
        write_file(data / "backend-choice.json", text);
        return read_backend_choice(data.path());
    };
    // Unknown fields are ignored, missing fields stay empty, a null choice is allowed, and bench
    // fields may come in any order.
    auto entries = read(R"({"k": {"extra": 1}, "j": {"choice": null, "cpu": {"decodeMs": 1, "prefillMs": 2}}})");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries["k"].choice || entries["k"].gpu || entries["k"].cpu);
    EXPECT_EQ(entries["j"].cpu->prefill_ms, 2);
    // One bad value empties the whole result, not just its entry. The cases are an unknown device,
    // a bench without decodeMs, a repeated field, a bench that is not an object, an array at the
    // top, and text that is not JSON.
    for (const char* broken : {R"({"k": {"choice": "npu"}})", R"({"k": {"cpu": {"prefillMs": 1}}})",
                               R"({"k": {"choice": "cpu", "choice": "gpu"}})", R"({"k": {"gpu": "fast"}})",
                               R"([])", "nonsense"}) {
        EXPECT_TRUE(read(broken).empty()) << broken;
    }
    // A folder with no file reads as no entries.
    EXPECT_TRUE(read_backend_choice(data / "missing").empty());
}

TEST(BackendChoice, InvalidFileIsReplacedByTheNewEntryAlone) {
    TempDir data;
    // The unknown device "tpu" makes this file unreadable.
    write_file(data / "backend-choice.json", R"({"old": {"choice": "tpu"}})");
    // The write starts from what the reader returns, which is nothing here, so the old entry is
    // dropped rather than kept.
    ASSERT_TRUE(write_backend_choice(data.path(), "new", Device::gpu, Bench{1, 1}, Bench{2, 2}).has_value());
    auto entries = read_backend_choice(data.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.contains("new"));
}

TEST(BackendChoice, GpuWinsUpToOnePointOneFiveTimesTheCpuCost) {
    // GPU 100 + 32 x 20 = 740 against CPU 80 + 32 x 15 = 560: 740 > 644.
    EXPECT_EQ(choose_by_measurement(Bench{100, 20}, Bench{80, 15}).device, Device::cpu);
    // store is set because both devices were measured.
    EXPECT_TRUE(choose_by_measurement(Bench{100, 20}, Bench{80, 15}).store);
    // 20 × 1.15 = 23, so a GPU cost exactly at the limit still goes to the GPU.
    EXPECT_EQ(choose_by_measurement(Bench{23, 0}, Bench{20, 0}).device, Device::gpu);  // exactly 1.15 times
    EXPECT_EQ(choose_by_measurement(Bench{23.001, 0}, Bench{20, 0}).device, Device::cpu);
    // 1e308 + 32 × 1e308 overflows to infinity, and a cost that is not finite loses to the CPU.
    EXPECT_EQ(choose_by_measurement(Bench{1e308, 1e308}, Bench{1, 1}).device, Device::cpu);  // not finite
    auto only_gpu = choose_by_measurement(Bench{1, 1}, std::nullopt);
    auto only_cpu = choose_by_measurement(std::nullopt, Bench{1, 1});
    auto neither = choose_by_measurement(std::nullopt, std::nullopt);
    EXPECT_EQ(only_gpu.device, Device::gpu);
    EXPECT_EQ(only_cpu.device, Device::cpu);
    // With one timing, its device wins; with none, the GPU is used. No result is stored without
    // both timings.
    EXPECT_EQ(neither.device, Device::gpu);
    EXPECT_FALSE(only_gpu.store || only_cpu.store || neither.store);
}

TEST(EngineState, DisplayAndDebugForms) {
    EngineState failed = EngineState::load_failed("backend init: BackendAlreadyInitialized");
    EXPECT_EQ(failed.display(), "load failed: backend init: BackendAlreadyInitialized");
    // load_failed leaves oom false.
    EXPECT_EQ(failed.debug(), R"(LoadFailed { reason: "backend init: BackendAlreadyInitialized", oom: false })");
    // The debug form escapes the inner quotes and the display form does not.
    EngineState crashed{EngineState::Kind::crashed, "said \"no\"", true};
    EXPECT_EQ(crashed.display(), "crashed: said \"no\"");
    EXPECT_EQ(crashed.debug(), R"(Crashed { reason: "said \"no\"", oom: true })");
    EngineState missing{EngineState::Kind::not_available, "no GPU"};
    EXPECT_EQ(missing.display(), "engine not available: no GPU");
    EXPECT_EQ(missing.debug(), R"(NotAvailable("no GPU"))");
    // A default-made state means no model is loaded.
    EXPECT_EQ(EngineState{}.display(), "no model loaded");
    EXPECT_EQ(EngineState{}.debug(), "NotLoaded");
}

}  // namespace
}  // namespace norl
