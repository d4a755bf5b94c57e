/*
 * Loads a chat model into a LlamaSlotBackend that serves several sequences in parallel. The steps
 * run in a set order: check the GGUF file, settle the device without the library, take a library
 * handle, add Vulkan only when the device may be the GPU, measure if the device is still
 * unsettled, plan the load and load the model. It then reads the model's dimensions, fits a slot
 * count to memory and creates a context, halving the slot count until creation succeeds. Finally
 * it sets a device label, the end-of-generation stop strings and one greedy sampler per slot.
 */
#include "engine/engine_load.h"


#include "core/utf8.h"
#include "engine/backend_set.h"
#include "engine/device_choice.h"
#include "engine/disk_speed.h"
#include "engine/memory_fit.h"
#include "engine/model_format.h"
#include "engine/model_shape.h"
#include "platform/system_info.h"
#include "platform/vulkan_probe.h"
#include "release_flags.h"

namespace norl {

namespace {

// Keeps expert tensors in main memory whatever device runs the rest.
const llama_model_tensor_buft_override* experts_on_cpu_overrides() {
    // Both arrays are static, so the pattern's c_str stays valid for as long as llama.cpp may read
    // the overrides; the null pair ends the list.
    static const std::string pattern(kExpertTensorPattern);
    static const llama_model_tensor_buft_override overrides[] = {
        {pattern.c_str(), ggml_backend_cpu_buffer_type()},
        {nullptr, nullptr},
    };
    return overrides;
}

llama_model_params model_params_for(Device device, const LoadPlan& plan) {
    llama_model_params params = llama_model_default_params();
    // A layer count above the int32 maximum is clamped to 2147483647 instead of wrapping negative.
    params.n_gpu_layers = static_cast<std::int32_t>(std::min<std::uint32_t>(plan.gpu_layers, 2147483647));
    params.load_mode = plan.memory_mapped ? LLAMA_LOAD_MODE_MMAP : LLAMA_LOAD_MODE_NONE;
    if (plan.experts_on_cpu) params.tensor_buft_overrides = experts_on_cpu_overrides();
    // keep_on_cpu runs after the fields above are set, so anything it changes in them takes
    // effect.
    if (device == Device::cpu) keep_on_cpu(params);
    return params;
}

LoadPlan plan_load(const std::filesystem::path& model_path, Device device,
                   const std::optional<std::filesystem::path>& data_dir) {
    auto shape = read_model_shape(model_path);
    // Without a readable shape, the default plan is used and no disk probe starts.
    if (!shape) return default_load_plan(device);
    bool expert_streaming = release_flags().expert_streaming;
    // Only starts a background probe; the load neither waits for it nor reads its result here.
    ensure_disk_speed(model_path, data_dir);
    return plan_for_model(device, shape, total_memory_bytes(), expert_streaming);
}

// llama.cpp keeps these counts unsigned and hands them back as signed 32-bit
// numbers: a count above 2147483647 comes back negative, and such a model
// cannot be sized.
Result<std::uint32_t> model_count(std::int32_t value, const char* what) {
    if (value < 0) return fail(std::string("the model reports a ") + what + " above 2147483647");
    return static_cast<std::uint32_t>(value);
}

Result<ModelDims> dims_of(const llama_model* model) {
    return ModelDims{TRY(model_count(llama_model_n_ctx_train(model), "trained context")),
                     TRY(model_count(llama_model_n_embd(model), "embedding width")),
                     TRY(model_count(llama_model_n_head(model), "head count")),
                     TRY(model_count(llama_model_n_head_kv(model), "key-value head count")),
                     TRY(model_count(llama_model_n_layer(model), "layer count")), llama_model_size(model)};
}

// The text of every end-of-generation token, in token order.
std::vector<std::string> extra_stop_strings(const llama_vocab* vocab) {
    std::vector<std::string> stops;
    llama_token eos = llama_vocab_eos(vocab);
    char piece[512];
    // Scans the whole vocabulary, so this costs time in proportion to the vocabulary size.
    for (llama_token t = 0; t < llama_vocab_n_tokens(vocab); ++t) {
        if (!llama_vocab_is_eog(vocab, t) && t != eos) continue;
        // special is true so that control tokens come back as their text rather than as empty
        // pieces.
        std::int32_t n = llama_token_to_piece(vocab, t, piece, sizeof piece, /*lstrip=*/0, /*special=*/true);
        // A token whose text does not fit in 512 bytes gives a negative n and is skipped.
        if (n < 0 || n > static_cast<std::int32_t>(sizeof piece)) continue;
        std::string text(piece, static_cast<std::size_t>(n));
        // Invalid UTF-8 pieces are dropped rather than kept as stop strings.
        if (is_valid_utf8(text)) stops.push_back(std::move(text));
    }
    return stops;
}

}  // namespace

std::uint32_t create_with_halving(std::uint32_t slots, const std::function<bool(std::uint32_t)>& create) {
    // Example: 6 tries 6, then 3, then 1; after 1 the value becomes 0 and the loop ends. A wish of
    // 0 or a failure at every size gives 0.
    for (std::uint32_t s = slots; s >= 1; s /= 2) {
        if (create(s)) return s;
    }
    return 0;
}

Result<std::unique_ptr<LlamaSlotBackend>> load_engine_model(const std::filesystem::path& model_path,
                                                            std::optional<std::uint32_t> slots_wished,
                                                            std::uint32_t slot_context_wished,
                                                            const std::optional<std::filesystem::path>& data_dir) {
    TRY(check_gguf_model_file(model_path));
    // The device is settled before the library handle is taken, because its answer decides whether
    // Vulkan is added.
    std::optional<Device> settled = settled_device(probe_vulkan_gpu(), model_path, data_dir);
    auto handle = llama_backend_handle();
    if (!handle) return fail(handle.error().display());
    // Vulkan enters the process only for a load that may run on the GPU.
    if (settled != Device::cpu) add_vulkan_backend();
    auto backend = std::make_unique<LlamaSlotBackend>(std::move(*handle));

    // settled is none only when a data directory was given, since settled_device returns the GPU
    // without one, so *data_dir holds a value.
    Device device = settled ? *settled : measure_device(model_path, backend->library, *data_dir);
    LoadPlan plan = plan_load(model_path, device, data_dir);
    backend->model = TRY(load_llama_model(model_path, model_params_for(device, plan)));
    llama_model* model = backend->model.get();

    ModelDims dims = TRY(dims_of(model));
    std::uint32_t context = per_slot_context(dims.trained_context, slot_context_wished);
    std::uint64_t kv_bytes = kv_bytes_per_token(dims);
    std::uint32_t threads = engine_thread_count();
    std::uint32_t wanted = fit_slot_count(dims.size_bytes, kv_bytes, context, slots_wished,
                                          {device, total_memory_bytes(), logical_processor_count()});
    std::uint32_t slots = create_with_halving(wanted, [&](std::uint32_t s) {
        llama_context_params params = llama_context_default_params();
        params.n_ctx = total_context(s, context);
        params.n_batch = kDecodeBatchTokens;
        // The micro batch is capped at the batch size.
        params.n_ubatch = std::min<std::uint32_t>(plan.micro_batch, kDecodeBatchTokens);
        params.n_seq_max = s;
        params.n_threads = params.n_threads_batch = static_cast<std::int32_t>(threads);
        // With kv_unified off, each sequence gets its own KV cache rather than sharing one.
        params.kv_unified = false;
        // reset replaces any earlier context before each try; a failed try leaves it null.
        backend->context.reset(llama_init_from_model(model, params));
        return backend->context != nullptr;
    });
    if (slots == 0) return fail("context: null reference from llama.cpp");

    backend->slots = slots;
    backend->slot_context = context;
    backend->kv_bytes_per_token = kv_bytes;
    // The label says cpu when this llama.cpp build has no GPU offload, even though the GPU was
    // chosen.
    backend->device_label = enum_name(device == Device::gpu && llama_supports_gpu_offload() ? Device::gpu : Device::cpu);
    backend->extra_stop_strings = extra_stop_strings(llama_model_get_vocab(model));
    for (std::uint32_t s = 0; s < slots; ++s) backend->samplers.emplace_back(llama_sampler_init_greedy());
    return backend;
}

}  // namespace norl
