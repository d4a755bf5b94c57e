/*
 * Tests loading a model into a LlamaSlotBackend. It checks the slot count and per-slot context
 * chosen for this computer, the llama context settings made from them, the count of holders of the
 * shared llama library, the refusal texts for bad files, and the slot-halving retry used to make
 * the context. A load given a data folder starts the disk-speed probe of the model's folder, so
 * those tests wait for its cache entry before the temporary folders are removed.
 */
#include "engine/engine_load.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/disk_speed.h"
#include "engine/memory_fit.h"
#include "engine/model_format.h"
#include "platform/system_info.h"
#include "shown.h"
#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::shown;
using testing::TempDir;

class EngineLoad : public ::testing::Test {
protected:
    EngineLoad() { EXPECT_TRUE(fixtures::write_tiny_llama(model_).has_value()); }

    // What the sizing rules give the tiny model on this computer.
    std::uint32_t expected_slots(std::uint32_t context, std::optional<std::uint32_t> wished,
                                 const LlamaSlotBackend& backend) {
        // The size comes from the loaded model, so the expected count rests on the same numbers
        // the load used.
        ModelDims dims{2048, 64, 4, 4, 2, llama_model_size(backend.model.get())};
        // Sizing assumes the CPU, all of this computer's memory and its logical processor count.
        return fit_slot_count(dims.size_bytes, kv_bytes_per_token(dims), context, wished,
                              {Device::cpu, total_memory_bytes(), logical_processor_count()});
    }

    // The load starts the disk-speed probe of the model's folder; let it end
    // before the folders go.
    void wait_for_disk_probe() {
        // Polls every 100 ms for up to 120 s, then requires the entry to be keyed by the models
        // folder.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (read_disk_speed_cache(data_.path()).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(read_disk_speed_cache(data_.path()).contains(disk_folder_key(models_.path())));
    }

    TempDir data_, models_;
    fs::path model_ = models_ / "tiny.gguf";
};

TEST_F(EngineLoad, LoadsOnTheCpuSizedForThisComputer) {
    auto loaded = load_engine_model(model_, std::nullopt, 512, data_.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    LlamaSlotBackend& backend = **loaded;
    EXPECT_EQ(backend.device_label, "cpu");
    EXPECT_EQ(backend.slot_context, 512u);
    EXPECT_EQ(backend.kv_bytes_per_token, 16u * 4 * 2 * 4);
    EXPECT_EQ(backend.slots, expected_slots(512, std::nullopt, backend));
    // The context holds every slot's tokens: slots × 512.
    EXPECT_EQ(llama_n_ctx(backend.context.get()), backend.slots * 512);
    EXPECT_EQ(llama_n_seq_max(backend.context.get()), backend.slots);
    EXPECT_EQ(llama_n_threads(backend.context.get()), static_cast<std::int32_t>(engine_thread_count()));
    EXPECT_EQ(llama_n_batch(backend.context.get()), 512u);
    EXPECT_EQ(backend.samplers.size(), backend.slots);
    EXPECT_EQ(backend.batch.capacity(), 512);
    EXPECT_EQ(backend.extra_stop_strings, std::vector<std::string>{"</s>"});
    // Each live backend holds the library once.
    EXPECT_EQ(llama_library_holders(), 1u);
    // No Vulkan loader here: nothing is measured or remembered.
    EXPECT_FALSE(fs::exists(data_ / "backend-choice.json"));
    wait_for_disk_probe();
}

TEST_F(EngineLoad, WishedSlotsAndContextAreClamped) {
    // 100000 is clamped to the model's trained 2048, and the wished 3 still passes through the
    // fitting rule.
    auto loaded = load_engine_model(model_, 3u, 100000, data_.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ((*loaded)->slot_context, 2048u);  // the trained context
    EXPECT_EQ((*loaded)->slots, expected_slots(2048, 3u, **loaded));
    // A wish of 0 still gives one slot, and a context of 10 is raised to 256.
    auto single = load_engine_model(model_, 0u, 10, data_.path());
    ASSERT_TRUE(single.has_value()) << single.error().message;
    EXPECT_EQ((*single)->slots, 1u);
    EXPECT_EQ((*single)->slot_context, 256u);
    wait_for_disk_probe();
}

TEST_F(EngineLoad, SecondModelSharesTheLibraryWhichEndsWithTheLast) {
    {
        // No data folder is given, so no disk probe starts and nothing needs waiting for.
        auto first = load_engine_model(model_, 1u, 256, std::nullopt);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        auto second = load_engine_model(model_, 1u, 256, std::nullopt);
        ASSERT_TRUE(second.has_value()) << second.error().message;
        EXPECT_EQ(llama_library_holders(), 2u);
        // Resetting one backend drops one holder. The library ends when the last backend leaves
        // scope.
        first->reset();
        EXPECT_EQ(llama_library_holders(), 1u);
    }
    EXPECT_EQ(llama_library_holders(), 0u);
    // The library starts again for the next load.
    auto again = load_engine_model(model_, 1u, 256, std::nullopt);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(llama_library_holders(), 1u);
}

TEST_F(EngineLoad, RefusedFilesGiveTheHeaderCheckTexts) {
    // Both files are refused before the library starts, so it has no holders.
    EXPECT_EQ(shown(load_engine_model(models_ / "tiny.bin", 1u, 256, std::nullopt)), kOnlyGgufText);
    testing::write_file(models_ / "broken.gguf", "GGUF");
    EXPECT_EQ(shown(load_engine_model(models_ / "broken.gguf", 1u, 256, std::nullopt)), kInvalidGgufText);

    EXPECT_EQ(llama_library_holders(), 0u);
}

TEST(ContextRetry, HalvesTheSlotsUntilTheContextIsMade) {
    std::vector<std::uint32_t> tried;
    auto up_to = [&](std::uint32_t limit) {
        return [&, limit](std::uint32_t s) {
            tried.push_back(s);
            return s <= limit;
        };
    };
    // Tries the given count and halves it with integer division until the callback succeeds: 6, 3,
    // 1. When even 1 fails it returns 0, after trying 1.
    EXPECT_EQ(create_with_halving(8, up_to(4)), 4u);
    EXPECT_EQ(tried, (std::vector<std::uint32_t>{8, 4}));
    tried.clear();
    EXPECT_EQ(create_with_halving(6, up_to(1)), 1u);
    EXPECT_EQ(tried, (std::vector<std::uint32_t>{6, 3, 1}));
    tried.clear();
    EXPECT_EQ(create_with_halving(8, up_to(0)), 0u);
    EXPECT_EQ(tried, (std::vector<std::uint32_t>{8, 4, 2, 1}));
}

}  // namespace
}  // namespace norl
