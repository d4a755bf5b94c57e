#pragma once
// How the scheduler gets a model: a loader built from the configuration,
// called as often as a model must be loaded (after an idle unload, after a
// failed load), each call loading it afresh.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "runtime_server/inference_backend.h"

namespace norl {

struct ModelLoadSettings {
    std::string model_path;
    std::optional<std::uint32_t> slots;  // as configured; the engine fixes the real count
    std::uint32_t slot_context = 0;
    std::optional<std::string> expected_sha256;
};

class ModelLoader {
public:
    using LoadFunction = std::function<Result<std::unique_ptr<InferenceBackend>>(const ModelLoadSettings&)>;

    ModelLoader(ModelLoadSettings settings, LoadFunction load)
        : settings_(std::move(settings)), load_(std::move(load)) {}

    // The loaded model, or the reason it could not load.
    Result<std::unique_ptr<InferenceBackend>> operator()() const { return load_(settings_); }
    const ModelLoadSettings& settings() const { return settings_; }

private:
    ModelLoadSettings settings_;
    LoadFunction load_;
};

}  // namespace norl
