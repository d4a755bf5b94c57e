/*
 * Checks that embedding_items turns vectors into indexed embedding objects, and that an embedding
 * job spawned on one loop, with the embedder run on another, gives back its admission when the
 * embedder fails because no model file exists.
 */
#include "runtime_server/embeddings_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>

#include "file_chat/file_search_embedder.h"
#include "http_server/threaded_loop.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace asio = boost::asio;

TEST(EmbeddingItems, WidenEachFloatAndNumberTheItems) {
    // The float 0.1f is widened to double, so its exact value 0.10000000149011612 shows, while NaN
    // has no JSON number and is written as null.
    Json items = embedding_items({{0.1f, -2.5f}, {std::nanf("")}});
    EXPECT_EQ(dump_compact(items),
              R"([{"embedding":[0.10000000149011612,-2.5],"index":0,"object":"embedding"},)"
              R"({"embedding":[null],"index":1,"object":"embedding"}])");
}

TEST(EmbeddingJob, GivesItsAdmissionBackWhenTheEmbedderReturns) {
    testing::TempDir empty;  // no model file
    auto shared = std::make_shared<RuntimeShared>(std::nullopt, 1);
    auto embedder = std::make_shared<FileSearchEmbedder>(empty.path());
    ThreadedLoop http(1, "test-http");
    ThreadedLoop blocking(1, "test-block");
    ASSERT_TRUE(http.start());
    ASSERT_TRUE(blocking.start());

    auto admission = try_admit(shared);
    ASSERT_TRUE(admission);
    EXPECT_EQ(shared->active.load(), 1u);
    // The job runs on the http loop and is handed the blocking loop's executor for the embedder;
    // use_future lets the test thread wait for it.
    auto job = asio::co_spawn(http.io(),
                              spawn_embedding_job({"hello"}, embedder, std::move(*admission),
                                                  blocking.io().get_executor()),
                              asio::use_future);
    auto vectors = job.get();
    ASSERT_FALSE(vectors);
    EXPECT_EQ(vectors.error().message, "Download the local file search model first.");
    // Back to zero after an error, so the moved admission is released on the failure path too.
    EXPECT_EQ(shared->active.load(), 0u);
}

}  // namespace
}  // namespace norl
