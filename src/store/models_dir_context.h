#pragma once
// Where the host mode keeps its models: the data directory and the models
// folder, shared by every copy of the context (the MCP state, the local
// runtime and the download completion hook all see one folder).
#include <filesystem>
#include <memory>

#include "core/guarded.h"

namespace norl {

struct ModelsDirContext {
    std::filesystem::path data_dir;
    std::shared_ptr<Guarded<std::filesystem::path>> models_folder;
};

// The models folder starts as data_dir/models.
ModelsDirContext new_models_dir_context(const std::filesystem::path& data_dir);

// Replaces the shared models folder and returns a copy of the context that
// shares it.
ModelsDirContext set_models_folder(const ModelsDirContext& context, std::filesystem::path folder);

}  // namespace norl
