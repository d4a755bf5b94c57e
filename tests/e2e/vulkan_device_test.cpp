// The runtime child on a Vulkan device: Mesa's software Vulkan device, which
// ggml uses only when GGML_VK_VISIBLE_DEVICES names it, so every other test
// runs on the CPU with the same loader installed. Mesa's shader cache lives
// in the build folder, so only the first run compiles the shaders. These
// tests run alone (CTest's RUN_SERIAL): that compiling takes every processor.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/json.h"
#include "engine/backend_choice.h"
#include "engine/eligible_models.h"
#include "runtime_child_client.h"
#include "temp_dir.h"
#include "tiny_gguf.h"
#include "tiny_model_suite.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::body_of;
using testing::RawReply;
using testing::RuntimeChild;
using Env = std::map<std::string, std::string>;

const Env kSoftwareDevice = {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"MESA_SHADER_CACHE_DIR", NORL_MESA_SHADER_CACHE}};
// A child that may load the model on the software device waits this long for
// a reply: the first such load compiles ggml's shaders into an empty cache,
// minutes of work on two processors, and more when they are busy.
constexpr std::chrono::milliseconds kColdShaderCacheLimit = std::chrono::minutes(15);

Env with(Env env, const std::string& name, const std::string& value) {
    env[name] = value;
    return env;
}

// Whether the process has a Vulkan loader or driver mapped.
bool holds_vulkan(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("libvulkan") != std::string::npos || line.find("libLLVM") != std::string::npos) return true;
    }
    return false;
}

class VulkanDevice : public testing::TinyModelSuite {
protected:
    static fs::path model() { return chat_model(); }

    OrderedJson config() { return testing::runtime_config(model(), data_.path()); }

    // The configuration with the file-search embedder in the data folder.
    OrderedJson config_with_embedder() {
        fs::path embedder = file_search_model_path(data_.path());
        fs::create_directories(embedder.parent_path());
        EXPECT_TRUE(fixtures::write_tiny_bert(embedder));
        OrderedJson served = config();
        served["embedPath"] = embedder.string();
        return served;
    }

    // The greedy answer of the child, after which its model is loaded.
    static std::string greedy_text(RuntimeChild& child) {
        Json request = {{"prompt", "Once upon a time"}, {"max_tokens", 12}, {"temperature", 0}};
        RawReply reply = child.post("/v1/completions", dump_compact(request));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return body_of(reply)["choices"][0].value("text", "");
    }
    static std::size_t slot_count(RuntimeChild& child) { return body_of(child.get("/slots"))["slots"].size(); }

    testing::TempDir data_;
};


TEST_F(VulkanDevice, ForcedGpuAnswersAsTheCpuDoesWithTheGpuSlotCount) {
    OrderedJson served = config_with_embedder();
    RuntimeChild cpu(served);
    std::string cpu_text = greedy_text(cpu);
    EXPECT_FALSE(cpu_text.empty());
    EXPECT_FALSE(holds_vulkan(cpu.process().pid())) << "a loader but no device the engine may use";
    EXPECT_LE(slot_count(cpu), 4u);

    // An embeddings request first initialises the library on the CPU; the
    // chat load after it still brings the GPU in.
    for (bool embeddings_first : {false, true}) {
        SCOPED_TRACE(embeddings_first ? "embeddings first" : "chat first");
        RuntimeChild gpu(served, with(kSoftwareDevice, "QM_BACKEND", "gpu"), kColdShaderCacheLimit);
        if (embeddings_first) {
            auto reply = gpu.post("/v1/embeddings", R"({"input":"a red apple"})");
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_FALSE(holds_vulkan(gpu.process().pid())) << "the embedder runs on the CPU";
        }
        EXPECT_EQ(greedy_text(gpu), cpu_text);
        EXPECT_TRUE(holds_vulkan(gpu.process().pid()));
        EXPECT_EQ(slot_count(gpu), 8u);
    }
    EXPECT_FALSE(fs::exists(data_ / "backend-choice.json"));
}

// The software device is far slower than the processor on a quiet machine,
// but a busy one slows the processor's threads more: the test holds the
// choice to the rule and the stored measurements, not to one device.
TEST_F(VulkanDevice, AutomaticChoiceMeasuresBothAndTheNextChildFollowsIt) {
    {
        RuntimeChild child(config(), kSoftwareDevice, kColdShaderCacheLimit);
        EXPECT_FALSE(greedy_text(child).empty());
    }
    auto entries = read_backend_choice(data_.path());
    ASSERT_EQ(entries.size(), 1u);
    const auto& [key, entry] = *entries.begin();
    EXPECT_TRUE(key.ends_with("|0|lt1g")) << key;
    ASSERT_TRUE(entry.choice && entry.gpu && entry.cpu);
    EXPECT_GT(entry.gpu->decode_ms, 0);
    EXPECT_GT(entry.cpu->decode_ms, 0);
    EXPECT_EQ(choose_by_measurement(entry.gpu, entry.cpu).device, *entry.choice);

    // The next child reads the choice; on the CPU no trace of Vulkan enters it.
    std::string stored = testing::read_file(data_ / "backend-choice.json");
    RuntimeChild again(config(), kSoftwareDevice, kColdShaderCacheLimit);
    EXPECT_FALSE(greedy_text(again).empty());
    EXPECT_EQ(holds_vulkan(again.process().pid()), *entry.choice == Device::gpu);
    EXPECT_EQ(testing::read_file(data_ / "backend-choice.json"), stored);
}

TEST_F(VulkanDevice, WithoutALoaderTheForcedGpuRunsOnTheCpu) {
    Env hidden = with(with(kSoftwareDevice, "QM_BACKEND", "gpu"), "LD_LIBRARY_PATH", NORL_NO_VULKAN_DIR);
    RuntimeChild child(config(), hidden);
    EXPECT_FALSE(greedy_text(child).empty());
    EXPECT_FALSE(holds_vulkan(child.process().pid()));
    EXPECT_LE(slot_count(child), 4u);
}

}  // namespace
}  // namespace norl
