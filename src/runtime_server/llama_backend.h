#pragma once
// The scheduler's model through llama.cpp: one context holds one sequence per
// slot (slot i is sequence i), each slot with its own sampler, and one decode
// step serves every slot.
#include <cstdint>
#include <memory>

#include "core/result.h"
#include "runtime_server/generation_job.h"
#include "runtime_server/inference_backend.h"
#include "runtime_server/model_loader.h"

namespace norl {

// Checks the file against its expected digest when one is given, then loads
// the model afresh. Failures are the texts a person reads after "The model
// could not load: ".
Result<std::unique_ptr<InferenceBackend>> load_serving_backend(const ModelLoadSettings& settings);

// How a slot's sampler is made from a job's settings: greedy at temperature
// 0 or below, else top-k, top-p, temperature and a seeded random pick.
struct SamplerPlan {
    bool greedy = true;
    std::int32_t top_k = 1;
    float top_p = 1.0f;
    float temperature = 0.0f;
    std::uint32_t seed = 0;

    bool operator==(const SamplerPlan&) const = default;
};
SamplerPlan plan_sampler(const SamplingSettings& settings);

}  // namespace norl
