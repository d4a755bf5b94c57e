// The llama.cpp backend on small generated models.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/digest.h"
#include "runtime_server/llama_backend.h"
#include "runtime_server/model_file_check.h"
#include "temp_dir.h"
#include "tiny_gguf.h"
#include "tiny_model_suite.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

// Fixture over the generated tiny models; every backend here is loaded with 2 slots and a
// 256-token slot context.
class LlamaBackendTest : public testing::TinyModelSuite {
protected:
    // An optional expected digest is passed through to the load check; a failed load is reported
    // here and yields nullptr, so the caller's ASSERT_TRUE stops the test.
    static std::unique_ptr<InferenceBackend> load(const fs::path& path, std::optional<std::string> digest = {}) {
        auto loaded = load_serving_backend({path.string(), 2, 256, std::move(digest)});
        EXPECT_TRUE(loaded) << loaded.error().message;
        return loaded ? std::move(*loaded) : nullptr;
    }

    // After reporting an error it returns an empty vector, so a failed preparation shows up as a
    // mismatch instead of a crash.
    static std::vector<TokenId> prompt(InferenceBackend& backend, const JobContent& content, std::uint32_t limit = 200) {
        auto tokens = backend.prepare_prompt(content, limit);
        EXPECT_TRUE(tokens) << tokens.error().message;
        return tokens ? *tokens : std::vector<TokenId>{};
    }

    // Runs the prompt through one slot and returns `count` greedy tokens.
    static std::vector<TokenId> generate(InferenceBackend& backend, const std::vector<std::uint32_t>& slots,
                                         const std::vector<TokenId>& tokens, int count) {
        // Every slot gets the whole prompt at positions 0..n-1, with logits requested only for the
        // last token, since only that row is sampled.
        std::vector<BatchEntry> batch;
        for (std::uint32_t slot : slots) {
            // Temperature 0 makes the pick greedy, so identical inputs must give identical tokens
            // in every slot.
            EXPECT_TRUE(backend.reset_slot(slot, SamplingSettings{0.0f, 0.9f, 40, 0}));
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                batch.push_back({slot, tokens[i], static_cast<std::int32_t>(i), i + 1 == tokens.size()});
            }
        }
        std::vector<TokenId> out;
        auto position = static_cast<std::int32_t>(tokens.size());
        for (int step = 0; step < count; ++step) {
            EXPECT_TRUE(backend.decode_batch(batch));
            std::vector<TokenId> sampled;
            for (std::size_t k = 0; k < batch.size(); ++k) {
                if (!batch[k].logits) continue;
                // The batch index k names the logits row to sample; in the prompt batch with a
                // 5-token prompt and two slots, those are rows 4 and 9.
                auto token = backend.sample_token(batch[k].slot, static_cast<std::int32_t>(k));
                EXPECT_TRUE(token) << token.error().message;
                sampled.push_back(token.value_or(-1));
            }
            for (TokenId t : sampled) EXPECT_EQ(t, sampled.front()) << "the slots disagree";
            out.push_back(sampled.front());
            batch.clear();
            // Each later step feeds only the agreed token back to every slot, at the next position
            // and with logits on.
            for (std::uint32_t slot : slots) batch.push_back({slot, sampled.front(), position, true});
            ++position;
        }
        return out;
    }
};

TEST_F(LlamaBackendTest, LoadsSlotsContextAndTheModelsStopStrings) {
    auto backend = load(chat_model());
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->slot_count(), 2u);
    EXPECT_EQ(backend->slot_context_size(), 256u);
    EXPECT_EQ(backend->batch_capacity(), 512u);
    const auto stops = backend->extra_stop_strings();
    // Stop strings come from the loaded model, and the chat model supplies "</s>".
    EXPECT_NE(std::ranges::find(stops, "</s>"), stops.end());
}

TEST_F(LlamaBackendTest, ExpectedDigestIsCheckedBeforeTheLoad) {
    // The digest is the SHA-256 of the file bytes; the upper-case copy must still load, so the
    // comparison ignores case.
    const std::string digest = sha256_hex(testing::read_file(chat_model()));
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(load(chat_model(), upper));

    // A "sha256:" prefix is not stripped, so the digest no longer matches and the model is
    // reported as changed.
    auto prefixed = load_serving_backend({chat_model().string(), 2, 256, "sha256:" + digest});
    ASSERT_FALSE(prefixed);
    EXPECT_EQ(prefixed.error().message, kModelChangedText);
    // A file that cannot be read gets the separate uncheckable text, not the changed text.
    auto missing = load_serving_backend({(models() / "missing.gguf").string(), 2, 256, digest});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, kModelUncheckableText);
}

TEST_F(LlamaBackendTest, TextPromptsWithTheStartTokenAndTheirLimit) {
    auto backend = load(plain_model());
    ASSERT_TRUE(backend);
    auto tokens = prompt(*backend, std::string("Hello there, tiny model."));
    ASSERT_GT(tokens.size(), 3u);
    EXPECT_EQ(tokens.front(), 1);  // the SentencePiece vocabulary's start token
    EXPECT_EQ(backend->token_piece(tokens.front()), std::string());  // control tokens have no text

    // A limit one below the real count is the smallest refusal; the message quotes both numbers,
    // e.g. 8 tokens against a limit of 7.
    auto limited = backend->prepare_prompt(std::string("Hello there, tiny model."), tokens.size() - 1);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message, "The prompt is " + std::to_string(tokens.size()) +
                                           " tokens; this server allows " + std::to_string(tokens.size() - 1) +
                                           " per request.");
    // The NUL at index 1 is refused with its position, rather than cutting the prompt short.
    auto nul = backend->prepare_prompt(std::string("a\0b", 3), 100);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "nul byte found in provided data at position: 1");
}

TEST_F(LlamaBackendTest, ChatNeedsTheModelsTemplate) {
    auto plain = load(plain_model());
    ASSERT_TRUE(plain);
    // A model without a chat template refuses message input and points the caller to the text
    // endpoint.
    auto refused = plain->prepare_prompt(std::vector<ChatMessage>{{"user", "hi"}}, 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "This model has no chat template (chat template not found - returned null pointer). Use "
              "/v1/completions instead.");

    auto backend = load(chat_model());
    ASSERT_TRUE(backend);
    const std::vector<ChatMessage> chat = {{"system", "Be brief."}, {"user", "Hello"}};
    auto tokens = prompt(*backend, chat);
    // The ChatML text, without the start token the text path adds.
    auto expected = prompt(*backend, std::string("<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHello"
                                                 "<|im_end|>\n<|im_start|>assistant\n"));
    expected.erase(expected.begin());
    EXPECT_EQ(tokens, expected);

    // The chat path's refusal adds advice to send fewer or shorter messages, unlike the text path.
    auto limited = backend->prepare_prompt(chat, tokens.size() - 1);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message, "The messages are " + std::to_string(tokens.size()) +
                                           " tokens; this server allows " + std::to_string(tokens.size() - 1) +
                                           " per request. Send fewer or shorter messages.");
    // Here the NUL is the third byte of the content, position 2, and the message is prefixed with
    // "message:".
    auto nul = backend->prepare_prompt(std::vector<ChatMessage>{{"user", std::string("hi\0", 3)}}, 100);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "message: nul byte found in provided data at position: 2");
}

TEST_F(LlamaBackendTest, SlotsDecodedTogetherMatchASlotAlone) {
    auto backend = load(chat_model());
    ASSERT_TRUE(backend);
    auto tokens = prompt(*backend, std::string("Once upon a time"));
    // Slot 0 alone, slot 1 alone and both in one batch must give the same eight tokens, so slots
    // keep no shared state and batching changes no result.
    auto alone = generate(*backend, {0}, tokens, 8);
    auto again = generate(*backend, {1}, tokens, 8);
    auto together = generate(*backend, {0, 1}, tokens, 8);
    EXPECT_EQ(alone, again);
    EXPECT_EQ(alone, together);
}

TEST_F(LlamaBackendTest, DecodeFailureTexts) {
    auto backend = load(chat_model());
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->reset_slot(0, {}));
    // 513 entries is one more than the batch capacity of 512 asserted above.
    std::vector<BatchEntry> too_many(513);
    for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] = {0, 5, static_cast<std::int32_t>(i), false};
    auto full = backend->decode_batch(too_many);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "Insufficient Space of 512");
    // An empty batch is refused with the decode error text and code -1.
    auto empty = backend->decode_batch({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Decode Error -1: n_tokens == 0");
}

}  // namespace
}  // namespace norl
