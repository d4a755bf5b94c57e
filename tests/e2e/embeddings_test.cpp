// /v1/embeddings of the real runtime child, with the built-in file-search
// model that the tiny-model maker writes (a BERT model with random weights).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/eligible_models.h"
#include "eventually.h"
#include "raw_http_client.h"
#include "runtime_child_client.h"
#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::body_of;
using testing::error_body;
using testing::eventually;
using testing::RuntimeChild;

// Prefix of every body-parse refusal; the text after it comes from the JSON reader, so the cases
// built on it compare only the start of the message.
const std::string kInvalidBody = "Invalid JSON body (input must be a string or a list of strings): ";

// Builds a list of distinct passages, for example count 2 gives {"input":["passage 0","passage
// 1"]}.
std::string inputs_body(std::size_t count) {
    Json input = Json::array();
    for (std::size_t i = 0; i < count; ++i) input.push_back("passage " + std::to_string(i));
    return dump_compact(Json{{"input", input}});
}

std::vector<double> vector_of(const Json& item) { return item.at("embedding").get<std::vector<double>>(); }

// Square root of the sum of squares; a normalised embedding gives 1 up to float rounding.
double euclidean_length(const std::vector<double>& vector) {
    double sum = 0;
    for (double component : vector) sum += component * component;
    return std::sqrt(sum);
}

// Each test gets a tiny BERT file at the path where the runtime looks for the file-search model, a
// chat file that is not a model, and a config whose embedPath names the BERT file.
class RuntimeChildWithEmbedder : public ::testing::Test {
protected:
    RuntimeChildWithEmbedder() {
        model_path_ = file_search_model_path(dir_.path());
        fs::create_directories(model_path_.parent_path());
        EXPECT_TRUE(fixtures::write_tiny_bert(model_path_));
        // Placeholder bytes: the runtime config needs a chat path, and these tests never ask the
        // child to load it.
        testing::write_file(dir_ / "chat.gguf", "not loaded by these tests");
        config_ = testing::runtime_config(dir_ / "chat.gguf", dir_.path());
        config_["embedPath"] = model_path_.string();
    }

    testing::TempDir dir_;
    fs::path model_path_;
    OrderedJson config_;
};

TEST_F(RuntimeChildWithEmbedder, RequestChecksInOrderWithTheirRefusals) {
    RuntimeChild child(config_);
    // One input more than the 256 the refusal message allows.
    const std::string many = inputs_body(257);
    std::string long_passage;
    // Six hundred words, which the case below relies on to pass the 512-token limit.
    for (int i = 0; i < 600; ++i) long_passage += "word ";
    // Each case is checked for status, error code, error type and message, in the order the list
    // gives them.
    struct Case {
        std::string body;
        int status;
        std::string code;
        std::string message;  // whole, or the start when it ends with the reader's own text
        bool whole = true;
    } cases[] = {
        {"not json", 400, "invalid_request_error", kInvalidBody, false},
        {R"({"model":"qm-file-search-embedding"})", 400, "invalid_request_error",
         kInvalidBody + "missing field `input`", false},
        {R"({"input":5})", 400, "invalid_request_error",
         kInvalidBody + "data did not match any variant of untagged enum Input", false},
        {R"({"input":["a",1]})", 400, "invalid_request_error",
         kInvalidBody + "data did not match any variant of untagged enum Input", false},
        {R"({"input":"a","input":"b"})", 400, "invalid_request_error", kInvalidBody + "duplicate field `input`",
         false},
        // The body is read before the encoding, the encoding before the count
        // and everything before the model name.
        {R"({"input":[],"encoding_format":"base64","model":"x"})", 400, "invalid_request_error",
         "Only encoding_format float is supported."},
        {R"({"input":[],"model":"x"})", 400, "invalid_request_error", "Send 1 to 256 inputs."},
        {many, 400, "invalid_request_error", "Send 1 to 256 inputs."},
        {R"({"input":"a","model":"Qm-File-Search-Embedding"})", 404, "model_not_found",
         "This server runs qm-file-search-embedding, not Qm-File-Search-Embedding. Use model "
         "\"qm-file-search-embedding\"."},
        // More than 512 tokens fail the whole request, even beside a short
        // passage.
        {dump_compact(Json{{"input", {"short", long_passage}}}), 400, "embedding_failed",
         "A passage is too long for the file search model. Split the source text."},
    };

    for (const Case& c : cases) {
        auto reply = child.post("/v1/embeddings", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80) << " -> " << reply.body;
        auto error = body_of(reply)["error"];
        EXPECT_EQ(error["code"], c.code) << reply.body;
        // The type is invalid_request_error for every case, including the model_not_found and
        // embedding_failed ones.
        EXPECT_EQ(error["type"], "invalid_request_error") << reply.body;
        // A missing or non-string message becomes empty, so the comparison fails with a readable
        // report instead of throwing.
        const std::string message = error["message"].is_string() ? error["message"].get<std::string>() : "";
        if (c.whole) {
            EXPECT_EQ(message, c.message) << c.body.substr(0, 80);
        } else {
            EXPECT_TRUE(message.starts_with(c.message)) << message;
        }
    }

    // Limits that pass: a null encoding, 256 inputs, an empty text.
    EXPECT_EQ(child.post("/v1/embeddings", R"({"input":"a","encoding_format":null})").status, 200);
    // A null model name passes the name check, as does a null encoding on the line above.
    EXPECT_EQ(child.post("/v1/embeddings", R"({"input":"a","encoding_format":"float","model":null})").status, 200);
    auto full = child.post("/v1/embeddings", inputs_body(256));
    EXPECT_EQ(full.status, 200);
    // At the 256 limit every input gets its own item.
    EXPECT_EQ(body_of(full)["data"].size(), 256u);
    EXPECT_EQ(child.post("/v1/embeddings", R"({"input":""})").status, 200);
}

// Checks the response envelope, a usage block of zero tokens, and that the one vector has the
// model's width and unit length.
TEST_F(RuntimeChildWithEmbedder, OneInputGivesOneUnitVector) {
    RuntimeChild child(config_);
    auto reply = child.post("/v1/embeddings", R"({"input":"The lighthouse keeper found a bottle.",)"
                                              R"("model":"qm-file-search-embedding"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const Json body = body_of(reply);
    EXPECT_EQ(body["object"], "list");
    EXPECT_EQ(body["model"], "qm-file-search-embedding");
    EXPECT_EQ(body["usage"], (Json{{"prompt_tokens", 0}, {"total_tokens", 0}}));
    ASSERT_EQ(body["data"].size(), 1u);
    const Json& item = body["data"][0];
    EXPECT_EQ(item["object"], "embedding");
    EXPECT_EQ(item["index"], 0);
    const auto vector = vector_of(item);
    // The vector length equals the width the tiny BERT fixture is built with by default.
    EXPECT_EQ(vector.size(), fixtures::TinyBertOptions{}.width);
    EXPECT_NEAR(euclidean_length(vector), 1.0, 1e-5);
    // Every number is a 32-bit float widened: narrowing changes nothing.
    for (double component : vector) EXPECT_EQ(static_cast<double>(static_cast<float>(component)), component);
}

// Indices follow input order, and a repeated text must give an exactly equal vector, not merely a
// close one.
TEST_F(RuntimeChildWithEmbedder, ListGivesVectorsInOrderAndTheSameTextTheSameVector) {
    RuntimeChild child(config_);
    auto list = child.post("/v1/embeddings", R"({"input":["a red apple","the stock market","a red apple"]})");
    ASSERT_EQ(list.status, 200) << list.body;
    const Json data = body_of(list)["data"];
    ASSERT_EQ(data.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(data[i]["index"], i);
        EXPECT_NEAR(euclidean_length(vector_of(data[i])), 1.0, 1e-5);
    }
    EXPECT_EQ(vector_of(data[0]), vector_of(data[2]));
    // Different texts must differ, so the equality above is not an artefact of a constant output.
    EXPECT_NE(vector_of(data[0]), vector_of(data[1]));

    // Nothing carries over from one passage or request to the next.
    auto alone = child.post("/v1/embeddings", R"({"input":"the stock market"})");
    ASSERT_EQ(alone.status, 200) << alone.body;
    // The same text sent alone gives exactly the vector it got inside the list.
    EXPECT_EQ(vector_of(body_of(alone)["data"][0]), vector_of(data[1]));
}

// Each request repeats the file checks until one load succeeds: missing file, wrong size, wrong
// digest, then the good file.
TEST_F(RuntimeChildWithEmbedder, ModelFileIsCheckedUntilItLoads) {
    RuntimeChild child(config_);
    const std::string good = testing::read_file(model_path_);
    const std::string request = R"({"input":"hello"})";
    auto refusal = [&](const std::string& message) { return error_body("embedding_failed", message, 400); };

    fs::remove(model_path_);
    EXPECT_EQ(child.post("/v1/embeddings", request).body, refusal("Download the local file search model first."));
    // One extra byte: the size check refuses it before any hashing.
    testing::write_file(model_path_, good + "x");
    EXPECT_EQ(child.post("/v1/embeddings", request).body,
              refusal("The file search model has the wrong size. Download it again."));
    std::string changed = good;
    // Flipping one bit keeps the size, so only the SHA-256 check can catch this change.
    changed[changed.size() / 2] ^= 1;
    testing::write_file(model_path_, changed);
    EXPECT_EQ(child.post("/v1/embeddings", request).body,
              refusal("The file search model failed its SHA-256 check. Download it again."));

    // In place again: the next request loads it, with no restart.
    testing::write_file(model_path_, good);
    EXPECT_EQ(child.post("/v1/embeddings", request).status, 200);
    // Once loaded, the file is not looked at again.
    fs::remove(model_path_);
    // The loaded model stays in memory, so removing the file no longer causes a refusal.
    EXPECT_EQ(child.post("/v1/embeddings", request).status, 200);
}

// A client that leaves while its embedding job runs on the blocking pool:
// the job ends quietly, gives its place back, and the child goes on serving
// chat and embeddings with the models it has loaded.
TEST_F(RuntimeChildWithEmbedder, AClientThatLeavesMidJobLeavesTheChildServing) {
    // A real tiny chat model replaces the placeholder, so the chat requests below can succeed.
    ASSERT_TRUE(fixtures::write_tiny_llama(dir_ / "chat.gguf"));
    RuntimeChild child(config_);
    const Json chat = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"max_tokens", 4}};
    ASSERT_EQ(child.post("/v1/chat/completions", dump_compact(chat)).status, 200);
    // Loads the embedder first, so the long job below spends its time encoding rather than
    // loading.
    ASSERT_EQ(child.post("/v1/embeddings", R"({"input":"loaded"})").status, 200);

    // Many passages near the token limit: the job outlives its client by far.
    std::string passage;
    // 480 repetitions keep each passage near the token limit; 64 of them make a long job.
    for (int i = 0; i < 480; ++i) passage += "the ";
    Json many = Json::array();
    for (int i = 0; i < 64; ++i) many.push_back(passage);
    // Reads the waiting count from /slots, or -1 when the reply is not an object.
    auto waiting = [&] {
        const Json slots = body_of(child.get("/slots"));
        return slots.is_object() ? slots.value("waiting", -1) : -1;
    };
    {
        testing::RawHttpConnection leaving(child.port());
        ASSERT_TRUE(leaving.send(child.post_request("/v1/embeddings", dump_compact(Json{{"input", many}}))));
        // The job occupies its place in the pool once waiting reads 1; leaving the block then
        // closes the connection mid-job.
        ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    }
    // Stops waiting when the child exits or the job's place is given back; the next line separates
    // the two outcomes.
    const bool ended = eventually([&] { return child.process().wait(std::chrono::milliseconds(0)) || waiting() == 0; });
    // A child that exited is a failure, reported with its stderr.
    ASSERT_FALSE(child.process().wait(std::chrono::milliseconds(0))) << child.process().read_stderr();
    EXPECT_TRUE(ended);

    EXPECT_EQ(child.get("/health").status, 200);
    EXPECT_EQ(child.post("/v1/chat/completions", dump_compact(chat)).status, 200);
    EXPECT_EQ(child.post("/v1/embeddings", R"({"input":"still here"})").status, 200);
    // Served is expected to be 2, matching the two chat requests.
    EXPECT_EQ(body_of(child.get("/slots"))["served"], 2);
}

// A model file that is there but not private is refused with the reason,
// never taken for a missing one.
TEST_F(RuntimeChildWithEmbedder, AModelFileThatIsNotPrivateIsRefusedWithTheReason) {
    constexpr gid_t kNogroup = 65534;
    constexpr uid_t kNobody = 65534;
    const std::string not_private = "The file search model file is not private: ";
    const fs::path elsewhere = dir_ / "elsewhere.gguf";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string message;
    } cases[] = {
        {"a symbolic link to the model",
         [&] {
             fs::rename(model_path_, elsewhere);
             fs::create_symlink(elsewhere, model_path_);
         },
         not_private + "expected a regular file."},
        {"writable by every user", [&] { fs::permissions(model_path_, fs::perms(0666)); },
         not_private + "data must be owned by you and not writable by other users."},
        {"writable by a shared group",
         [&] {
             fs::permissions(model_path_, fs::perms(0660));
             ASSERT_EQ(::chown(model_path_.c_str(), -1, kNogroup), 0);
         },
         not_private + "data must be owned by you and not writable by other users."},
        {"owned by another user", [&] { ASSERT_EQ(::chown(model_path_.c_str(), kNobody, kNobody), 0); },
         not_private + "data must be owned by you and not writable by other users."},
    };
    const std::string good = testing::read_file(model_path_);
    RuntimeChild child(config_);
    // Removing and writing the file again gives each case a fresh regular file with default
    // permissions and owner, and removes a link left by an earlier case.
    for (const Case& c : cases) {
        fs::remove(model_path_);
        testing::write_file(model_path_, good);
        c.plant();
        EXPECT_EQ(child.post("/v1/embeddings", R"({"input":"hello"})").body,
                  error_body("embedding_failed", c.message, 400))
            << c.name;
    }
    fs::remove(model_path_);
    testing::write_file(model_path_, good);
    // After the refusals, a private file loads; earlier refusals leave nothing behind.
    EXPECT_EQ(child.post("/v1/embeddings", R"({"input":"hello"})").status, 200);
}

// With no embedPath in the config, a malformed body is still refused as a request error, and a
// well-formed one with any model name gets the no-model message rather than a name mismatch.
TEST(RuntimeChildWithoutEmbedder, BodyIsCheckedBeforeTheMissingModelIsNamed) {
    testing::TempDir dir;
    testing::write_file(dir / "chat.gguf", "not loaded by this test");
    RuntimeChild child(testing::runtime_config(dir / "chat.gguf", dir.path()));
    auto malformed = child.post("/v1/embeddings", R"({"input":5})");
    EXPECT_EQ(malformed.status, 400) << malformed.body;
    EXPECT_EQ(body_of(malformed)["error"]["code"], "invalid_request_error");
    auto well_formed = child.post("/v1/embeddings", R"({"input":"x","model":"another"})");
    EXPECT_EQ(well_formed.body, error_body("model_not_found",
                                           "No embedding model is on this computer. Turn on file search in "
                                           "Quillmere to download one.",
                                           404));
}

}  // namespace
}  // namespace norl
