/*
 * Tests the Vulkan GPU probe, the parsing of the QM_BACKEND override, and the full decision of
 * which device loads a model. Every probe runs in a fresh process through in_computer, which
 * points LD_LIBRARY_PATH either at the fake Vulkan loader's folder or at one with no loader, and
 * configures the fake loader with FAKE_VULKAN_DEVICES and FAKE_VULKAN_NO_INSTANCE. The
 * DeviceChoice fixture writes a tiny llama model and first asks settled_device for an answer that
 * needs no measurement. Only when it gets none does it call measure_device, which times both
 * devices and writes backend-choice.json in the data folder.
 */
#include "engine/device_choice.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "engine/backend_choice.h"
#include "engine/engine_load.h"
#include "fresh_process.h"
#include "platform/vulkan_probe.h"
#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Env = std::map<std::string, std::optional<std::string>>;

// Runs `probe` in a fresh process whose Vulkan loader is the fake one (when
// `fake_loader`) or none at all, configured by `env`. The library path is for
// the probe's helper process, the early load for this one.
int in_computer(bool fake_loader, Env env, const std::function<int()>& probe) {
    // Each control variable the case leaves out is entered with no value. try_emplace keeps any
    // value the caller gave.
    for (const char* name : {"QM_BACKEND", "FAKE_VULKAN_DEVICES", "FAKE_VULKAN_NO_INSTANCE", "GGML_VK_VISIBLE_DEVICES"}) {
        env.try_emplace(name, std::nullopt);
    }
    env["LD_LIBRARY_PATH"] = fake_loader ? fs::path(NORL_FAKE_VULKAN).parent_path().string() : NORL_NO_VULKAN_DIR;
    return testing::in_fresh_process(env, [&] {
        // 100 marks a failed early load, so a missing fake loader cannot pass as the 0 of "no
        // GPU".
        if (fake_loader && ::dlopen(NORL_FAKE_VULKAN, RTLD_NOW | RTLD_GLOBAL) == nullptr) return 100;
        return probe();
    });
}

// FAKE_VULKAN_DEVICES lists device types by their Vulkan numbers: 1 integrated, 2 discrete, 3
// virtual, 4 CPU. 0 and 5 stand for other devices.
TEST(VulkanProbe, CountsIntegratedDiscreteAndVirtualGpusOnly) {
    auto probe = [] { return probe_vulkan_gpu() ? 1 : 0; };
    EXPECT_EQ(in_computer(false, {}, probe), 0) << "no loader";
    EXPECT_EQ(in_computer(true, {}, probe), 0) << "no devices";
    EXPECT_EQ(in_computer(true, {{"FAKE_VULKAN_DEVICES", "4"}}, probe), 0) << "a CPU device";
    EXPECT_EQ(in_computer(true, {{"FAKE_VULKAN_DEVICES", "0,5"}}, probe), 0) << "other devices";
    // One qualifying device among several is enough.
    EXPECT_EQ(in_computer(true, {{"FAKE_VULKAN_DEVICES", "4,2"}}, probe), 1) << "discrete";
    EXPECT_EQ(in_computer(true, {{"FAKE_VULKAN_DEVICES", "1"}}, probe), 1) << "integrated";
    EXPECT_EQ(in_computer(true, {{"FAKE_VULKAN_DEVICES", "3"}}, probe), 1) << "virtual";
    // When instance creation fails, even a discrete device gives no GPU.
    EXPECT_EQ(in_computer(true, {{"FAKE_VULKAN_DEVICES", "2"}, {"FAKE_VULKAN_NO_INSTANCE", "1"}}, probe), 0)
        << "no instance";
}

TEST(VulkanProbe, VisibleDevicesCountWhateverTheirType) {
    auto probe = [] { return probe_vulkan_gpu() ? 1 : 0; };
    struct Case {
        const char* devices;
        const char* visible;
        int gpu;
    };
    // Listed indices count whatever the device type: a lone CPU device at index 0 counts. An index
    // past the end gives 0, and "1,2" over two devices gives 0 even though device 1 exists. A
    // space after a comma is accepted. An empty or non-numeric list hides every device.
    for (const Case& c : {Case{"4", "0", 1}, Case{"4,4", "1, 0", 1}, Case{"4", "1", 0}, Case{"2,4", "1,2", 0},
                          Case{"2", "", 0}, Case{"2", "none", 0}, Case{"", "0", 0}}) {
        EXPECT_EQ(in_computer(true, {{"FAKE_VULKAN_DEVICES", c.devices}, {"GGML_VK_VISIBLE_DEVICES", c.visible}}, probe),
                  c.gpu)
            << "devices " << c.devices << ", visible \"" << c.visible << "\"";
    }
}

TEST(BackendOverride, TrimmedAndCaseBlind) {
    // Surrounding whitespace, a newline included, is trimmed, and case is ignored.
    EXPECT_EQ(backend_override(" GPU "), Device::gpu);
    EXPECT_EQ(backend_override("cpu\n"), Device::cpu);
    // Only gpu and cpu are recognised. Other names, inner spaces and non-ASCII bytes give no
    // override, and so does a null pointer.
    for (const char* other : {"cuda", "", "g pu", "\xff"}) EXPECT_FALSE(backend_override(other)) << other;
    EXPECT_FALSE(backend_override(nullptr));
}

class DeviceChoice : public ::testing::Test {
protected:
    // EXPECT rather than ASSERT, because a constructor cannot stop the test with ASSERT.
    DeviceChoice() { EXPECT_TRUE(fixtures::write_tiny_llama(model_).has_value()); }

    // 0 for the CPU, 1 for the GPU.
    int choose(bool fake_loader, Env env, bool with_data_dir = true) {
        // Returns 1 for GPU and 0 for CPU, or 101 when the llama library handle cannot be had.
        return in_computer(fake_loader, std::move(env), [&] {
            auto data_dir = with_data_dir ? std::optional(data_.path()) : std::nullopt;
            // settled_device answers from the probe result, the override and the cache. It returns
            // nothing when a measurement is needed.
            auto settled = settled_device(probe_vulkan_gpu(), model_, data_dir);
            if (settled) return *settled == Device::gpu ? 1 : 0;
            auto library = llama_backend_handle();
            if (!library) return 101;
            // The case without a data folder expects settled_device to answer, so this step runs
            // only when a folder was given.
            return measure_device(model_, *library, *data_dir) == Device::gpu ? 1 : 0;
        });
    }

    std::string key() { return backend_choice_key_for(model_); }
    void remember(const std::string& text) { write_file(data_ / "backend-choice.json", text); }

    TempDir data_, models_;
    fs::path model_ = models_ / "tiny.gguf";
    // One discrete GPU.
    const Env gpu_ = {{"FAKE_VULKAN_DEVICES", "2"}};
};

TEST_F(DeviceChoice, WithoutAGpuTheCpuIsUsedWhateverIsAsked) {
    // With no loader, or with only a CPU-type device, a forced GPU still gives the CPU. Nothing is
    // measured, so no file appears.
    EXPECT_EQ(choose(false, {{"QM_BACKEND", "gpu"}}), 0);
    EXPECT_EQ(choose(true, {{"QM_BACKEND", "gpu"}, {"FAKE_VULKAN_DEVICES", "4"}}), 0);
    EXPECT_FALSE(fs::exists(data_ / "backend-choice.json"));
}

TEST_F(DeviceChoice, EnvironmentDecidesWithoutTheCache) {
    std::string remembered = "{\"" + key() + "\": {\"choice\": \"cpu\"}}";
    remember(remembered);
    Env forced = gpu_;
    forced["QM_BACKEND"] = " GPU ";
    // A forced device overrides the remembered cpu in both directions and leaves the file byte for
    // byte unchanged.
    EXPECT_EQ(choose(true, forced), 1);
    forced["QM_BACKEND"] = "Cpu";
    EXPECT_EQ(choose(true, forced), 0);
    EXPECT_EQ(read_file(data_ / "backend-choice.json"), remembered);
}

TEST_F(DeviceChoice, AutomaticUsesTheRememberedChoiceOrTheGpuWithoutADataDirectory) {
    remember("{\"" + key() + "\": {\"choice\": \"cpu\", \"gpu\": null}, \"other\": {\"choice\": \"gpu\"}}");
    Env automatic = gpu_;
    // "cuda" is not a valid override, so the choice is automatic. The remembered cpu is used, and
    // with no data folder the GPU is taken without measuring.
    automatic["QM_BACKEND"] = "cuda";
    EXPECT_EQ(choose(true, automatic), 0);
    EXPECT_EQ(choose(true, automatic, /*with_data_dir=*/false), 1);
}

TEST_F(DeviceChoice, MeasuresBothDevicesOnceAndRemembersTheChoice) {
    // An entry whose choice is null counts as not settled, so a measurement runs. The other entry
    // must survive the rewrite.
    remember("{\"" + key() + "\": {\"choice\": null, \"gpu\": null, \"cpu\": null}, \"other\": {\"choice\": \"gpu\"}}");
    int device = choose(true, gpu_);
    auto entries = read_backend_choice(data_.path());
    ASSERT_EQ(entries.size(), 2u);
    const BackendChoiceEntry& entry = entries[key()];
    ASSERT_TRUE(entry.choice && entry.gpu && entry.cpu);
    EXPECT_EQ(*entry.choice, device == 1 ? Device::gpu : Device::cpu);
    // The stored choice agrees with the rule applied to the stored timings.
    EXPECT_EQ(choose_by_measurement(entry.gpu, entry.cpu).device, device == 1 ? Device::gpu : Device::cpu);
    EXPECT_GT(entry.cpu->prefill_ms, 0);
    EXPECT_GT(entry.cpu->decode_ms, 0);
    EXPECT_EQ(entries["other"].choice, Device::gpu);

    // The next load reads the choice instead of measuring again.
    std::string stored = read_file(data_ / "backend-choice.json");
    // The second call settles from the cache and does not rewrite the file.
    EXPECT_EQ(choose(true, gpu_), device);
    EXPECT_EQ(read_file(data_ / "backend-choice.json"), stored);
}

TEST_F(DeviceChoice, UnreadableCacheIsReplacedByTheNewMeasurement) {
    // "vulkan" is not a valid device, so the whole file is unreadable. After measuring, only the
    // new key remains and "other" is gone.
    remember("{\"" + key() + "\": {\"choice\": \"vulkan\"}, \"other\": {\"choice\": \"gpu\"}}");
    choose(true, gpu_);
    auto entries = read_backend_choice(data_.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.contains(key()));
}

TEST_F(DeviceChoice, GpuLoadWithoutOffloadSupportIsLabelledCpu) {
    Env forced = gpu_;
    forced["QM_BACKEND"] = "gpu";
    int result = in_computer(true, forced, [&] {
        auto loaded = load_engine_model(model_, 1u, 256, std::nullopt);
        if (!loaded) return 2;
        // The label follows llama_supports_gpu_offload even when the GPU is forced. 2 means the
        // load failed and 3 a wrong label.
        return (*loaded)->device_label == (llama_supports_gpu_offload() ? "gpu" : "cpu") ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace norl
