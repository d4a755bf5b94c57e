/*
 * Wraps a model loaded by the engine as an InferenceBackend. It turns job content into prompt
 * tokens, builds a sampler for each slot, fills the shared batch for decoding and turns tokens
 * back into text. The fallible steps run inside caught, each labelled with the step's name.
 * load_serving_backend can check the file first, then loads the model and builds the backend,
 * whose constructor reads the vocabulary and architecture name once.
 */
#include "runtime_server/llama_backend.h"

#include <llama.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process_data_dir.h"
#include "engine/engine_load.h"
#include "runtime_server/chat_prompt.h"
#include "runtime_server/model_file_check.h"

namespace norl {
namespace {

// Mixes whole seconds since the epoch with the nanoseconds within the current second by XOR and
// keeps the low 32 bits; for example, 5 s and 3 ns give 6. A clock before the epoch gives a fixed
// seed.
std::uint32_t clock_seed() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 42;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const auto seconds = static_cast<std::uint64_t>(nanos / 1'000'000'000);
    const auto within = static_cast<std::uint64_t>(nanos % 1'000'000'000);
    return static_cast<std::uint32_t>(seconds ^ within);
}

// The chain applies top-k, then top-p, then temperature, and draws the token last with the plan's
// seed. A greedy plan uses none of these steps.
LlamaSamplerPtr make_sampler(const SamplerPlan& plan) {
    if (plan.greedy) return LlamaSamplerPtr(llama_sampler_init_greedy());
    LlamaSamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(plan.top_k));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(plan.top_p, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(plan.temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(plan.seed));
    return chain;
}

// Tries a 256-byte buffer first. A returned length at or above the buffer size triggers a second
// read into a larger buffer; for example, a 300-character value is read again into 301 bytes. A
// negative result gives none.
std::optional<std::string> model_meta_text(const llama_model* model, const char* key) {
    std::vector<char> buffer(256);
    int32_t n = llama_model_meta_val_str(model, key, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        buffer.resize(static_cast<std::size_t>(n) + 1);
        n = llama_model_meta_val_str(model, key, buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The engine's loaded model behind the scheduler's interface.
class LlamaInferenceBackend final : public InferenceBackend {
public:
    // vocab_ is initialised from loaded_, which is declared first and so is already set. A missing
    // architecture key leaves the name empty.
    explicit LlamaInferenceBackend(std::unique_ptr<LlamaSlotBackend> loaded)
        : loaded_(std::move(loaded)), vocab_(llama_model_get_vocab(loaded_->model.get())) {
        architecture_ = model_meta_text(loaded_->model.get(), "general.architecture").value_or("");
    }

    std::uint32_t slot_count() const override { return loaded_->slots; }
    std::uint32_t slot_context_size() const override { return loaded_->slot_context; }
    std::uint32_t batch_capacity() const override { return static_cast<std::uint32_t>(loaded_->batch.capacity()); }

    Result<std::vector<TokenId>> prepare_prompt(const JobContent& content, std::uint32_t limit) override {
        return caught("Reading the prompt", [&] { return prompt_tokens(content, limit); });
    }

    Result<void> reset_slot(std::uint32_t slot, const SamplingSettings& settings) override {
        return caught("Starting the reply", [&]() -> Result<void> {
            // Negative bounds remove every position of the slot's sequence, so nothing of an
            // earlier reply stays in the context.
            llama_memory_seq_rm(llama_get_memory(loaded_->context.get()), static_cast<llama_seq_id>(slot), -1, -1);
            loaded_->samplers.at(slot) = make_sampler(plan_sampler(settings));
            return {};
        });
    }

    Result<void> decode_batch(std::span<const BatchEntry> entries) override {
        return caught("Decoding", [&] { return decode(entries); });
    }

    Result<TokenId> sample_token(std::uint32_t slot, std::int32_t row) override {
        return caught("Sampling", [&]() -> Result<TokenId> {
            return llama_sampler_sample(loaded_->samplers.at(slot).get(), loaded_->context.get(), row);
        });
    }

    bool is_end_of_generation(TokenId token) const override { return llama_vocab_is_eog(vocab_, token); }

    Result<std::string> token_piece(TokenId token) const override {
        return caught("Writing out a token", [&]() -> Result<std::string> { return piece_of(token); });
    }

    std::vector<std::string> extra_stop_strings() const override { return loaded_->extra_stop_strings; }

private:
    // Plain text is tokenized with special tokens added; chat messages go through the model's
    // template. The limit is checked after tokenizing, so the error can state the actual count.
    Result<std::vector<TokenId>> prompt_tokens(const JobContent& content, std::uint32_t limit) const {
        if (const auto* prompt = std::get_if<std::string>(&content)) {
            auto tokens = TRY(tokenize(*prompt, /*add_special=*/true));
            if (tokens.size() > limit) {
                return fail("The prompt is " + std::to_string(tokens.size()) + " tokens; this server allows " +
                            std::to_string(limit) + " per request.");
            }
            return tokens;
        }
        auto tokens = TRY(chat_tokens(std::get<std::vector<ChatMessage>>(content)));
        if (tokens.size() > limit) {
            return fail("The messages are " + std::to_string(tokens.size()) + " tokens; this server allows " +
                        std::to_string(limit) + " per request. Send fewer or shorter messages.");
        }
        return tokens;
    }

    Result<void> decode(std::span<const BatchEntry> entries) {
        LlamaBatch& batch = loaded_->batch;
        // The batch is shared by all calls and is cleared first, so it holds exactly this call's
        // entries.
        batch.clear();
        for (const BatchEntry& entry : entries) {
            if (!batch.add(entry.token, entry.position, static_cast<llama_seq_id>(entry.slot), entry.logits)) {
                return fail("Insufficient Space of " + std::to_string(batch.capacity()));
            }
        }
        const std::int32_t result = llama_decode(loaded_->context.get(), batch.get());
        if (result != 0) return fail(decode_error_text(result));
        return {};
    }

    std::string piece_of(TokenId token) const {
        // Tries 64 bytes, then 512. A non-positive count moves on to the larger buffer, and if
        // both give none the piece is empty. Any text after an embedded NUL is dropped.
        for (std::size_t size : {std::size_t{64}, std::size_t{512}}) {
            std::string piece(size, '\0');
            const int32_t n = llama_token_to_piece(vocab_, token, piece.data(), static_cast<int32_t>(size), 0, false);
            if (n <= 0) continue;
            piece.resize(static_cast<std::size_t>(n));
            if (auto nul = piece.find('\0'); nul != std::string::npos) piece.resize(nul);
            return piece;
        }
        return {};
    }

    Result<std::vector<TokenId>> tokenize(std::string_view text, bool add_special) const {
        if (auto nul = nul_byte_error(text)) return fail(*nul);
        return tokenize_text(vocab_, text, add_special);
    }

    Result<std::vector<TokenId>> chat_tokens(const std::vector<ChatMessage>& messages) const {
        const char* template_text = llama_model_chat_template(loaded_->model.get(), nullptr);
        // A missing template, or one that is not valid UTF-8, ends with the no_template advice to
        // use /v1/completions.
        if (template_text == nullptr) return no_template("chat template not found - returned null pointer");
        if (auto reason = utf8_error_description(template_text); !reason.empty()) return no_template(reason);

        const bool qwen3 = architecture_ == "qwen3";
        std::vector<ChatMessage> history;
        history.reserve(messages.size());
        std::size_t total = 0;
        for (const ChatMessage& m : messages) {
            // Messages are copied because qwen3 assistant content is rewritten. The original
            // messages are still what asks_no_think receives below.
            ChatMessage& kept = history.emplace_back(m);
            if (qwen3 && kept.role == "assistant") kept.content = think_free_content(kept.content);
            for (const std::string* text : {&kept.role, &kept.content}) {
                if (auto nul = nul_byte_error(*text)) return fail("message: " + *nul);
            }
            total += kept.role.size() + kept.content.size();
        }
        std::vector<llama_chat_message> chat;
        chat.reserve(history.size());
        // The pointers point into history's strings and are taken only after history has stopped
        // growing, so history must outlive chat.
        for (const ChatMessage& m : history) chat.push_back({m.role.c_str(), m.content.c_str()});

        std::string text = TRY(apply_template(template_text, chat, total));
        // For qwen3, when asks_no_think holds and the rendered text does not already end with
        // "</think>" and two newlines, kEmptyThinkBlock is appended.
        if (qwen3 && asks_no_think(messages) && !text.ends_with("</think>\n\n")) text += kEmptyThinkBlock;

        // No special tokens are added here. For gemma3, a beginning-of-sequence token is ensured
        // at the front when the model's metadata asks for one.
        auto tokenized = tokenize(text, /*add_special=*/false);
        if (!tokenized) return fail("tokenize: " + tokenized.error().message);
        if (architecture_ == "gemma3" &&
            model_meta_text(loaded_->model.get(), "tokenizer.ggml.add_bos_token") == "true") {
            ensure_leading_token(*tokenized, llama_vocab_bos(vocab_));
        }
        return tokenized;
    }

    static Result<std::string> apply_template(const char* template_text, const std::vector<llama_chat_message>& chat,
                                              std::size_t message_bytes) {
        // The buffer starts at twice the summed role and content bytes, capped at INT32_MAX. For
        // example, 100 bytes of messages give a 200-byte buffer, and a result needing 250 bytes
        // resizes it to 250 and applies the template again.
        std::string text(std::min<std::size_t>(2 * message_bytes, INT32_MAX), '\0');
        auto apply = [&] {
            return llama_chat_apply_template(template_text, chat.data(), chat.size(), /*add_ass=*/true, text.data(),
                                             static_cast<int32_t>(text.size()));
        };
        int32_t n = apply();
        if (n > static_cast<int32_t>(text.size())) {
            text.resize(static_cast<std::size_t>(n));
            n = apply();
        }
        // A negative result is reported with its number, and the final text must also be valid
        // UTF-8.
        if (n < 0) return fail("chat template: ffi error " + std::to_string(n));
        text.resize(static_cast<std::size_t>(n));
        if (auto reason = utf8_error_description(text); !reason.empty()) return fail("chat template: " + reason);
        return text;
    }

    static std::unexpected<Error> no_template(const std::string& reason) {
        return fail("This model has no chat template (" + reason + "). Use /v1/completions instead.");
    }

    std::unique_ptr<LlamaSlotBackend> loaded_;
    const llama_vocab* vocab_;
    std::string architecture_;
};

}  // namespace

SamplerPlan plan_sampler(const SamplingSettings& settings) {
    // A temperature of 0 or below gives the default plan. Otherwise top_k is raised to at least 1
    // and top_p is clamped to [0.01, 1], so 1.5 becomes 1 and 0 becomes 0.01. A seed of 0 is
    // replaced by clock_seed.
    if (settings.temperature <= 0.0f) return SamplerPlan{};
    return SamplerPlan{
        .greedy = false,
        .top_k = std::max(settings.top_k, 1),
        .top_p = std::clamp(settings.top_p, 0.01f, 1.0f),
        .temperature = settings.temperature,
        .seed = settings.seed != 0 ? settings.seed : clock_seed(),
    };
}

Result<std::unique_ptr<InferenceBackend>> load_serving_backend(const ModelLoadSettings& settings) {
    std::optional<CheckedModelFile> checked;
    // With an expected hash, the file is checked before loading, and still_at is asked both before
    // and after the load, so the load sits between the checks.
    if (settings.expected_sha256) {
        checked.emplace(TRY(CheckedModelFile::check(settings.model_path, *settings.expected_sha256)));
        TRY(checked->still_at(settings.model_path));
    }
    auto loaded = TRY(caught("Loading the model", [&] {
        return load_engine_model(settings.model_path, settings.slots, settings.slot_context, process_data_dir());
    }));
    if (checked) TRY(checked->still_at(settings.model_path));
    return caught("Loading the model", [&]() -> Result<std::unique_ptr<InferenceBackend>> {
        return std::make_unique<LlamaInferenceBackend>(std::move(loaded));
    });
}

}  // namespace norl
