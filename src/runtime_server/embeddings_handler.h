#pragma once
// POST /v1/embeddings, once the router has let the request through: reads
// and checks the body, admits the request and runs the embedding job on the
// blocking pool, away from the HTTP workers. Never fails: every outcome is
// a reply.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "file_chat/embedding_vector.h"
#include "runtime_server/api_state.h"
#include "runtime_server/http_exchange.h"
#include "runtime_server/runtime_shared.h"

namespace norl {

class FileSearchEmbedder;

boost::asio::awaitable<RuntimeReply> handle_embeddings(const ApiState& state, const RuntimeRequest& request,
                                                       boost::asio::any_io_executor blocking);

// The embedder's call on the blocking pool. The admission unit is released
// as soon as the embedder returns, whatever its outcome. An exception (the
// job ended abnormally) reaches the awaiting caller.
boost::asio::awaitable<Result<std::vector<EmbeddingVector>>> spawn_embedding_job(
    std::vector<std::string> passages, std::shared_ptr<FileSearchEmbedder> embedder, AdmissionUnit admission,
    boost::asio::any_io_executor blocking);

// One {"embedding", "index", "object"} item per vector, numbered from 0.
Json embedding_items(std::vector<EmbeddingVector> vectors);

}  // namespace norl
