#pragma once
// The scheduler's only way to a loaded model. A backend is used by one
// thread only; destroying it frees the model and everything loaded with it.
// Whatever reaches the model's library can fail, and says so as a value: the
// scheduler ends the job concerned and goes on serving.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "runtime_server/generation_job.h"

namespace norl {

using TokenId = std::int32_t;

struct BatchEntry {
    std::uint32_t slot = 0;
    TokenId token = 0;
    std::int32_t position = 0;
    bool logits = false;
};

class InferenceBackend {
public:
    virtual ~InferenceBackend() = default;

    // Independent sequences the loaded context holds.
    virtual std::uint32_t slot_count() const = 0;
    // Context tokens per slot.
    virtual std::uint32_t slot_context_size() const = 0;
    // The most entries one `decode_batch` takes.
    virtual std::uint32_t batch_capacity() const = 0;
    // The job's content as tokens, at most `token_limit` (at least 1) of
    // them; the error text reaches the client as a 400.
    virtual Result<std::vector<TokenId>> prepare_prompt(const JobContent& content, std::uint32_t token_limit) = 0;
    // Clears the slot's sequence and installs a fresh sampler.
    virtual Result<void> reset_slot(std::uint32_t slot, const SamplingSettings& sampling) = 0;
    virtual Result<void> decode_batch(std::span<const BatchEntry> entries) = 0;
    // Samples from the logits of batch row `row`.
    virtual Result<TokenId> sample_token(std::uint32_t slot, std::int32_t row) = 0;
    virtual bool is_end_of_generation(TokenId token) const = 0;
    // The token's text as bytes; may be empty.
    virtual Result<std::string> token_piece(TokenId token) const = 0;
    virtual std::vector<std::string> extra_stop_strings() const = 0;
};

}  // namespace norl
