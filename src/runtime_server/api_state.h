#pragma once
// What every request handler of the runtime API may read: built once at
// start-up, then shared read-only by all connections.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime_server/generation_job.h"
#include "runtime_server/runtime_shared.h"

namespace norl {

class FileSearchEmbedder;

inline constexpr const char* file_search_embedding_model = "qm-file-search-embedding";

struct ApiState {
    JobSender jobs;  // to the scheduler thread
    std::shared_ptr<RuntimeShared> shared;
    std::string token;     // exactly as configured
    std::string model_id;  // the only model name the completion endpoints accept
    std::optional<std::string> embedding_model;  // set when embeddings are enabled
    std::shared_ptr<FileSearchEmbedder> embedder;  // set together with embedding_model
    std::uint16_t port = 0;                      // the port actually bound
};

}  // namespace norl
