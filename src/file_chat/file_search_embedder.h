#pragma once
// The file-search embedder of the runtime child: it checks and loads the
// file-search model on first use and embeds passages with it. One embedder
// serves every request of the child; its calls run one after another.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "file_chat/embedding_vector.h"

namespace norl {

class FileSearchEmbedder {
public:
    // `data_dir` holds the model at file_search_model_path.
    explicit FileSearchEmbedder(std::filesystem::path data_dir);
    ~FileSearchEmbedder();
    FileSearchEmbedder(const FileSearchEmbedder&) = delete;
    FileSearchEmbedder& operator=(const FileSearchEmbedder&) = delete;

    struct LoadedModel;

private:
    friend Result<std::vector<EmbeddingVector>> load_file_search_embedder(FileSearchEmbedder& embedder,
                                                                          const std::vector<std::string>& passages);

    const std::filesystem::path data_dir_;
    std::mutex cell_lock_;
    // Empty until a load succeeds, then kept for the life of the child.
    std::unique_ptr<LoadedModel> model_;
};

// The vectors of the passages, in order, or one sentence saying why not.
// Blocking: the first successful call checks the model file's size and
// digest and loads it; a failed check or load leaves the embedder empty,
// and the next call tries again.
Result<std::vector<EmbeddingVector>> load_file_search_embedder(FileSearchEmbedder& embedder,
                                                               const std::vector<std::string>& passages);

}  // namespace norl
