/*
 * Tests the model store's manifest and ref records: their exact compact JSON, the digest taken of
 * that text, strict parsing, and validate_manifest's rules. Those rules cover relative paths,
 * record fields, numbered part sets and the files a runtime needs. manifest_of builds a manifest
 * with a fixed artifact and revision whose files all share one digest and a size of 7, so each
 * case varies only the paths and the runtime id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.h"
#include "store/model_manifest.h"

namespace norl {
namespace {

// A real lowercase hex digest; the validation cases make invalid ones from it by changing its case
// or adding a prefix.
const std::string kDigest = sha256_hex("weights");

ModelManifest manifest_of(std::vector<std::string> paths, std::optional<std::string> runtime_id = std::nullopt) {
    // The aggregate fields are positional: schema, artifact id, revision, files, runtime id.
    ModelManifest manifest{std::string(kManifestSchema), "org/model", "sha256-abc", {}, std::move(runtime_id)};
    for (auto& path : paths) manifest.files.push_back(ManifestFile{std::move(path), kDigest, 7});
    return manifest;
}

// Output is compact, with keys in a fixed order and an absent runtime id written as null.
// manifest_digest is the SHA-256 of exactly that text, so any byte difference changes it.
TEST(ModelManifestJson, CompactInKeyOrderWithTheDigestOfThatText) {
    ModelManifest manifest = manifest_of({"a.gguf"});
    std::string text = model_manifest_to_json(manifest);
    EXPECT_EQ(text, "{\"schemaVersion\":\"quillmere.model-manifest.v1\",\"artifactId\":\"org/model\",\"revision\":"
                    "\"sha256-abc\",\"files\":[{\"relativePath\":\"a.gguf\",\"sha256\":\"" +
                        kDigest + "\",\"sizeBytes\":7}],\"runtimeId\":null}");
    EXPECT_EQ(manifest_digest(manifest), sha256_hex(text));

    ModelManifest with_runtime = manifest;
    with_runtime.runtime_id = "llama.cpp";
    EXPECT_NE(manifest_digest(with_runtime), manifest_digest(manifest));
    ModelManifest two = manifest_of({"a.gguf", "b.gguf"});
    ModelManifest swapped = manifest_of({"b.gguf", "a.gguf"});
    // File order is part of the digest, because the list is hashed as given and not sorted first.
    EXPECT_NE(manifest_digest(two), manifest_digest(swapped));

    // A ref holds its manifest's digest and an updatedAt kept as a string of digits.
    ModelRef ref{std::string(kModelRefSchema), "org/model", "r", kDigest, "17"};
    EXPECT_EQ(model_ref_to_json(ref), "{\"schemaVersion\":\"quillmere.model-ref.v1\",\"artifactId\":\"org/model\","
                                      "\"revision\":\"r\",\"manifestDigest\":\"" +
                                          kDigest + "\",\"updatedAt\":\"17\"}");
}

// Parsing takes keys in any order, ignores unknown ones such as extra, and reads a missing
// runtimeId as empty. A missing required key, a repeated key, a wrong type such as a numeric
// runtimeId, or a top-level array fails the whole record.
TEST(ModelManifestJson, ReadInAnyKeyOrderButWhole) {
    std::string file = "{\"sizeBytes\":7,\"extra\":[1],\"sha256\":\"" + kDigest + "\",\"relativePath\":\"a.gguf\"}";
    auto read = model_manifest_from_json("{\"files\":[" + file +
                                         "],\"revision\":\"r\",\"artifactId\":\"a\",\"schemaVersion\":\"s\"}");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->files.at(0).relative_path, "a.gguf");
    EXPECT_EQ(read->files.at(0).size_bytes, 7u);
    EXPECT_FALSE(read->runtime_id);

    const std::string refused[] = {
        "{\"files\":[],\"revision\":\"r\",\"artifactId\":\"a\"}",                                   // no schemaVersion
        "{\"files\":[],\"revision\":\"r\",\"artifactId\":\"a\",\"schemaVersion\":\"s\",\"revision\":\"q\"}",  // repeated key
        "{\"files\":[{\"relativePath\":\"a\",\"sha256\":\"x\"}],\"revision\":\"r\",\"artifactId\":\"a\","
        "\"schemaVersion\":\"s\"}",                                                                  // file without size
        "{\"files\":[],\"revision\":\"r\",\"artifactId\":\"a\",\"schemaVersion\":\"s\",\"runtimeId\":1}",
        "[]",
    };
    for (const auto& text : refused) EXPECT_FALSE(model_manifest_from_json(text)) << text;
    // A ref without updatedAt is refused, just as a manifest without a required key is.
    EXPECT_FALSE(model_ref_from_json("{\"schemaVersion\":\"s\",\"artifactId\":\"a\",\"revision\":\"r\","
                                     "\"manifestDigest\":\"d\"}"));
}

// Paths must be relative, slash-separated and normalized. Refused forms include a backslash, a
// drive prefix, a leading or doubled slash, a dot or dot-dot segment, a trailing slash, an empty
// name, and control characters, including the case ending in two high bytes. The last case shows
// that other non-ASCII names pass.
TEST(ValidateManifest, RelativePaths) {
    struct Case {
        std::string path;
        bool valid;
    } cases[] = {
        {"models/a.gguf", true}, {"a.gguf", true},     {"models\\a.gguf", false}, {"C:a.gguf", false},
        {"/a.gguf", false},      {"a//b", false},      {"./a", false},            {"a/../b", false},
        {"a/", false},           {"..", false},        {"", false},               {"a\tb", false},
        {"a\x7f", false},        {"a\xc2\x85", false},  {"caf\xc3\xa9", true},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_manifest(manifest_of({c.path})), c.valid) << c.path;
}

// Each lambda breaks one rule of an otherwise valid manifest. The broken rules are: an unknown
// schema, a blank artifact id, an empty revision, no files, a repeated path, a zero size, and a
// digest that is not bare lowercase hex.
TEST(ValidateManifest, RecordRules) {
    EXPECT_TRUE(validate_manifest(manifest_of({"a.gguf"})));
    auto broken = [](auto change) {
        ModelManifest manifest = manifest_of({"a.gguf"});
        change(manifest);
        return validate_manifest(manifest);
    };
    EXPECT_FALSE(broken([](ModelManifest& m) { m.schema_version = "quillmere.model-manifest.v2"; }));
    EXPECT_FALSE(broken([](ModelManifest& m) { m.artifact_id = " \t"; }));
    EXPECT_FALSE(broken([](ModelManifest& m) { m.revision = ""; }));
    EXPECT_FALSE(broken([](ModelManifest& m) { m.files.clear(); }));
    EXPECT_FALSE(broken([](ModelManifest& m) { m.files.push_back(m.files[0]); }));  // the same path twice
    EXPECT_FALSE(broken([](ModelManifest& m) { m.files[0].size_bytes = 0; }));
    EXPECT_FALSE(broken([](ModelManifest& m) {
        for (char& c : m.files[0].sha256) c = static_cast<char>(std::toupper(c));
    }));
    EXPECT_FALSE(broken([](ModelManifest& m) { m.files[0].sha256 = " " + m.files[0].sha256; }));
    EXPECT_FALSE(broken([](ModelManifest& m) { m.files[0].sha256 = "sha256:" + m.files[0].sha256; }));
}

// For each stem and rest, the numbered parts must be complete: indexes 1 through the count, all
// sharing one count. For example, m-00001-of-00002.gguf alone lacks part 2 and fails, and an index
// or count of 0 is refused.
TEST(ValidateManifest, NumberedPartsFormCompleteSets) {
    struct Case {
        std::vector<std::string> paths;
        bool valid;
    } cases[] = {
        {{"m-00001-of-00002.gguf", "m-00002-of-00002.gguf"}, true},
        {{"m-00001-of-00002.gguf"}, false},
        {{"m-00001-of-00002.gguf", "m-00002-of-00003.gguf"}, false},
        {{"m-00000-of-00001.gguf"}, false},
        {{"m-00001-of-00000.gguf"}, false},
        {{"m-00001-of-00001.gguf", "n-00001-of-00002.gguf"}, false},
        {{"m-00001-of-00001.gguf", "m-00001-of-00001.bin"}, true},  // another rest is another set
        {{"m-+0001-of-+0001.gguf"}, true},
        {{"m-0001-of-00001.gguf"}, true},  // not a part name: four index characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_manifest(manifest_of(c.paths)), c.valid) << ::testing::PrintToString(c.paths);
    }

    // model-00002-of-00003.gguf splits into stem model, index 2, count 3 and rest gguf. A name
    // without a rest, with a non-digit, or with two plus signs is not a part. One leading plus is
    // accepted, as the +0001 case above shows.
    auto shard = parse_shard_name("model-00002-of-00003.gguf");
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->stem, "model");
    EXPECT_EQ(shard->index, 2u);
    EXPECT_EQ(shard->count, 3u);
    EXPECT_EQ(shard->rest, "gguf");
    for (const char* name : {"model.gguf", "m-00001-of-00002", "m-0000x-of-00002.gguf", "m-++001-of-00002.gguf"}) {
        EXPECT_FALSE(parse_shard_name(name)) << name;
    }
}

// For the runtime ids of the first two cases, config.json and a tokenizer file must sit at the top
// level beside .safetensors weights. A .bin weight file, a nested config or a missing tokenizer
// fails, and the last case shows other runtimes have no such rule.
TEST(ValidateManifest, MlxModelsNeedConfigTokenizerAndWeights) {
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> runtime;
        bool valid;
    } cases[] = {
        {{"config.json", "tokenizer.model", "weights.safetensors"}, "mlx", true},
        {{"config.json", "tokenizer.json", "weights.safetensors"}, "mlx-lm", true},
        {{"config.json", "tokenizer.model", "weights.bin"}, "mlx", false},
        {{"sub/config.json", "tokenizer.model", "weights.safetensors"}, "mlx", false},
        {{"config.json", "weights.safetensors"}, "mlx", false},
        {{"weights.bin"}, "llama.cpp", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_manifest(manifest_of(c.paths, c.runtime)), c.valid) << ::testing::PrintToString(c.paths);
    }
}

}  // namespace
}  // namespace norl
