/*
 * Answers the embeddings endpoint. The body is checked, an embedding model must be configured and
 * must match the requested name, and an admission is taken before the embedder runs on the
 * blocking executor. spawn_embedding_job carries the passages, embedder and admission onto that
 * executor, and embedding_items shapes the returned vectors into the data list.
 */
#include "runtime_server/embeddings_handler.h"

#include <optional>
#include <utility>

#include "file_chat/file_search_embedder.h"
#include "http_server/asio_names.h"
#include "http_server/run_blocking.h"
#include "runtime_server/api_replies.h"
#include "runtime_server/embeddings_request.h"

namespace norl {

asio::awaitable<Result<std::vector<EmbeddingVector>>> spawn_embedding_job(std::vector<std::string> passages,
                                                                          std::shared_ptr<FileSearchEmbedder> embedder,
                                                                          AdmissionUnit admission,
                                                                          asio::any_io_executor blocking) {
    struct Job {
        std::vector<std::string> passages;
        std::shared_ptr<FileSearchEmbedder> embedder;
        // The admission is held in an optional so operator() can release it as soon as the
        // embedder returns, rather than when the Job object is destroyed.
        std::optional<AdmissionUnit> admission;

        Result<std::vector<EmbeddingVector>> operator()() {
            auto vectors = load_file_search_embedder(*embedder, passages);
            admission.reset();
            return vectors;
        }
    };
    // Everything the job needs is moved into it, so the handler holds none of it while awaiting.
    return run_blocking(std::move(blocking), Job{std::move(passages), std::move(embedder), std::move(admission)});
}

Json embedding_items(std::vector<EmbeddingVector> vectors) {
    Json items = Json::array();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        Json embedding = Json::array();
        // Each component widened to 64 bits; a value that is not finite is
        // written as null.
        for (float component : vectors[i]) embedding.push_back(static_cast<double>(component));
        // index is the vector's position in the returned list, counting from 0.
        items.push_back(Json{{"embedding", std::move(embedding)}, {"index", i}, {"object", "embedding"}});
    }
    return items;
}

asio::awaitable<RuntimeReply> handle_embeddings(const ApiState& state, const RuntimeRequest& request,
                                                asio::any_io_executor blocking) {
    auto body = read_body_limited(request);
    if (!body) co_return openai_error_reply(body.error());
    auto parsed = parse_embeddings_request(*body);
    if (!parsed) co_return openai_error_reply(parsed.error());
    // This is checked after parsing, so a malformed body is reported as such even when no
    // embedding model is present.
    if (!state.embedding_model || !state.embedder) {
        co_return openai_error_reply({"No embedding model is on this computer. Turn on file search in Quillmere to "
                                      "download one.",
                                      "model_not_found", 404});
    }
    if (auto wrong_model = check_request_model(parsed->model, *state.embedding_model))
        co_return openai_error_reply(*wrong_model);
    auto admission = try_admit(state.shared);
    if (!admission) co_return server_busy_reply(*state.shared);

    // The outcome stays empty when the job throws; the catch below swallows every exception, and
    // that case becomes the 500 reply.
    std::optional<Result<std::vector<EmbeddingVector>>> outcome;
    try {
        // Made before the wait: a temporary inside a co_await expression is
        // not safe with this compiler.
        auto job = spawn_embedding_job(std::move(parsed->passages), state.embedder, std::move(*admission),
                                       std::move(blocking));
        outcome = co_await std::move(job);
    } catch (...) {
    }
    if (!outcome) co_return openai_error_reply({"The embedding job stopped.", "embedding_failed", 500});
    // An error Result from the embedder becomes a 400 that carries its message.
    if (!*outcome) co_return openai_error_reply({outcome->error().message, "embedding_failed", 400});
    // Token usage is always reported as zero here.
    co_return json_reply(200, Json{{"data", embedding_items(std::move(**outcome))},
                                   {"model", *state.embedding_model},
                                   {"object", "list"},
                                   {"usage", {{"prompt_tokens", 0}, {"total_tokens", 0}}}});
}

}  // namespace norl
