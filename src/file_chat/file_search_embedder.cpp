#include "file_chat/file_search_embedder.h"

#include "engine/backend_set.h"
#include "engine/eligible_models.h"
#include "engine/llama_library.h"
#include "engine/llama_objects.h"
#include "file_chat/passage_embedding.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"
#include "store/file_hash.h"

namespace norl {

// The library stays initialised for as long as the model lives: the
// handle is declared first so that it is released last.
struct FileSearchEmbedder::LoadedModel {
    LlamaLibraryHandle library;
    LlamaModelPtr model;
};

namespace {

// A model file that is there but refused (a link, a file others may write)
// must not be taken for a missing one: the user would download it again and
// meet the same refusal.
std::string unopened_model_text(const Error& error) {
    if (is_private_refusal(error)) return "The file search model file is not private: " + error.message + ".";
    return "Download the local file search model first.";
}

// The file is the one this build expects: its size first, then its digest.
Result<void> check_model_file(const std::filesystem::path& path) {
    auto file = open_private_file(path);
    if (!file) return fail(unopened_model_text(file.error()));
    const FileFacts facts = TRY(file_facts(file->get()));
    if (facts.size != kFileSearchModelBytes) return fail("The file search model has the wrong size. Download it again.");
    const FileHash hash = TRY(hash_open_file(file->get()));
    if (hash.sha256 != kFileSearchModelSha256)
        return fail("The file search model failed its SHA-256 check. Download it again.");
    return {};
}

Result<std::unique_ptr<FileSearchEmbedder::LoadedModel>> load_model(const std::filesystem::path& path) {
    TRY(check_model_file(path));
    auto library = llama_backend_handle();
    if (!library) return fail(library.error().debug());
    llama_model_params params = llama_model_default_params();
    keep_on_cpu(params);
    auto model = caught("Loading the model", [&] { return load_llama_model(path, params); });
    if (!model) return fail("The file search model could not load: " + model.error().message);
    return std::make_unique<FileSearchEmbedder::LoadedModel>(
        FileSearchEmbedder::LoadedModel{std::move(*library), std::move(*model)});
}

}  // namespace

FileSearchEmbedder::FileSearchEmbedder(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

FileSearchEmbedder::~FileSearchEmbedder() = default;

Result<std::vector<EmbeddingVector>> load_file_search_embedder(FileSearchEmbedder& embedder,
                                                               const std::vector<std::string>& passages) {
    std::lock_guard hold(embedder.cell_lock_);
    // The chat load may add the Vulkan back end meanwhile, never while ggml
    // reads its back ends here.
    auto backends = hold_backend_set();
    if (!embedder.model_) embedder.model_ = TRY(load_model(file_search_model_path(embedder.data_dir_)));
    return embed_passages(embedder.model_->model.get(), passages);
}

}  // namespace norl
