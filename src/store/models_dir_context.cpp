/*
 * Builds a models context whose guarded folder sits behind a shared pointer, so replacing it
 * changes the folder every copy sees.
 */
#include "store/models_dir_context.h"

namespace norl {

ModelsDirContext new_models_dir_context(const std::filesystem::path& data_dir) {
    return ModelsDirContext{data_dir, std::make_shared<Guarded<std::filesystem::path>>(data_dir / "models")};
}

ModelsDirContext set_models_folder(const ModelsDirContext& context, std::filesystem::path folder) {
    context.models_folder->set(std::move(folder));
    return context;
}

}  // namespace norl
