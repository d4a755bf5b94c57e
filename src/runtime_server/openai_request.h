#pragma once
// The OpenAI-style request bodies of the two completion endpoints, read
// into what the scheduler needs: the job's input and its settings.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_server/api_error.h"
#include "runtime_server/generation_job.h"

namespace norl {

enum class CompletionKind { chat, text };

// Checked generation settings.
struct GenerationParams {
    bool has_max = false;
    std::uint32_t max_tokens = 0;  // at most 32768; meaningless unless has_max
    float temperature = 0.7f;
    float top_p = 0.9f;
    std::int32_t top_k = 40;
    std::uint32_t seed = 0;  // 0: no seed given
    std::vector<std::string> stop;

    SamplingSettings sampling() const { return {temperature, top_p, top_k, seed}; }
    std::optional<std::uint32_t> token_limit() const {
        return has_max ? std::optional(max_tokens) : std::nullopt;
    }
};

struct CompletionRequest {
    JobContent input;  // chat messages (chat kind) or the prompt (text kind)
    GenerationParams params;
    std::optional<std::string> model;  // the requested model name, when given
    bool stream = false;
    bool include_usage = false;  // of stream_options; only meaningful when streaming
};

// Parses, checks and converts a request body of the given kind. Every
// refusal is a 400: "Invalid JSON body: ..." for a body that does not read
// as the record, else the first failing check.
std::expected<CompletionRequest, ApiError> read_completion_request(CompletionKind kind, std::string_view body);

}  // namespace norl
