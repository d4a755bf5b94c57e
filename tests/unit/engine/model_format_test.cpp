/*
 * Tests check_gguf_model_file, which vets a model file on disk before loading. The name must end
 * in .gguf, and symlinks, directories, missing paths and a 0666 mode are refused. The header must
 * parse within fixed limits on counts, key and name lengths, value types, alignment, tensor shapes
 * and offsets, and per-architecture values. A passing file reports its architecture in lower case.
 * Almost every refusal carries the one invalid-header text; a wrong extension and the T5 family
 * get their own texts. Fixture helpers build GGUF bytes from a GgufLayout that each test edits,
 * and GgufHeaderCheck writes them into a temporary directory before checking.
 */
#include "engine/model_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "engine/model_shape.h"
#include "gguf_bytes.h"
#include "shown.h"
#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using fixtures::build_gguf;
using fixtures::gguf_kv;
using fixtures::gguf_kv_text;
using fixtures::gguf_kv_u32;
using fixtures::GgufLayout;
using fixtures::GgufTensorLayout;
using testing::shown;
using testing::TempDir;
using testing::write_file;

// Every malformed header gives this single text, so the tests compare against it rather than
// against a message per fault.
const std::string kInvalid(kInvalidGgufText);

class GgufHeaderCheck : public ::testing::Test {
protected:
    // Writes the bytes under the given name in the temporary directory. Returns "ok:" plus the
    // architecture, "-" when the header names none, or the error message.
    std::string check(const std::string& bytes, const std::string& name = "model.gguf") {
        write_file(temp_ / name, bytes);
        auto result = check_gguf_model_file(temp_ / name);
        return result ? "ok:" + result->architecture.value_or("-") : result.error().message;
    }
    TempDir temp_;
};

std::string encoded_u32(std::uint32_t v) {
    std::string out;
    fixtures::put_u32(out, v);
    return out;
}

std::string encoded_u64(std::uint64_t v) {
    std::string out;
    fixtures::put_u64(out, v);
    return out;
}

// The header of an array value: the element type in 4 bytes, then the element count in 8 bytes.
// The elements follow it.
std::string array_header(std::uint32_t element_type, std::uint64_t count) {
    return encoded_u32(element_type) + encoded_u64(count);
}

TEST_F(GgufHeaderCheck, AcceptsWellFormedHeadersAndLowerCasesTheArchitecture) {
    // The default layout built from {} already names the llama architecture.
    EXPECT_EQ(check(build_gguf({})), "ok:llama");
    GgufLayout layout;
    // A mixed-case architecture, an alignment of 64, a two-text array with lengths 1 and 0, and a
    // three-element type-12 array given as 24 zero bytes (eight per element).
    layout.metadata = {gguf_kv_text("general.architecture", "Qwen2"), gguf_kv_u32("general.alignment", 64),
                     gguf_kv("list", 9, array_header(8, 2) + encoded_u64(1) + "a" + encoded_u64(0)),
                     gguf_kv("numbers", 9, array_header(12, 3) + std::string(24, '\0'))};
    layout.alignment = 64;
    // Tensor entries are name, dimensions, type and offset. "b" begins at 64, a multiple of the
    // declared alignment, inside the 128 data bytes.
    layout.tensors = {{"a", {4, 4}, 8, 0}, {"b", {3}, 30, 64}};
    layout.data_bytes = 128;
    EXPECT_EQ(check(build_gguf(layout)), "ok:qwen2");
    layout.metadata = {};
    // Version 2 with no metadata passes and reports no architecture.
    layout.version = 2;
    EXPECT_EQ(check(build_gguf(layout)), "ok:-");
}

TEST_F(GgufHeaderCheck, AcceptsARealModel) {
    ASSERT_TRUE(fixtures::write_tiny_llama(temp_ / "tiny.gguf").has_value());
    auto result = check_gguf_model_file(temp_ / "tiny.gguf");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->architecture, "llama");
}

TEST_F(GgufHeaderCheck, RefusesBrokenHeadersWithOneText) {
    struct Case {
        const char* what;
        std::function<void(GgufLayout&)> change;
    };
    // Each case changes one thing in an otherwise valid layout. Among the refused values are 65537
    // tensors or entries, a 4097-byte key, a 129-byte architecture, a 64-byte tensor name, zero or
    // five dimensions, and an alignment of 0, 48, 8192 or given as int32.
    const Case cases[] = {
        {"bad magic", [](GgufLayout& s) { s.magic = "GGUG"; }},
        {"version 1", [](GgufLayout& s) { s.version = 1; }},
        {"version 4", [](GgufLayout& s) { s.version = 4; }},
        {"no tensors", [](GgufLayout& s) { s.tensors = {}; }},
        {"65537 tensors", [](GgufLayout& s) { s.tensor_count = 65537; }},
        {"65537 metadata entries", [](GgufLayout& s) { s.metadata_count = 65537; }},
        {"more entries than present", [](GgufLayout& s) { s.metadata_count = 2; }},
        {"empty key", [](GgufLayout& s) { s.metadata.push_back(gguf_kv_u32("", 1)); }},
        {"key with zero byte", [](GgufLayout& s) { s.metadata.push_back(gguf_kv_u32(std::string("a\0b", 3), 1)); }},
        {"key of 4097 bytes", [](GgufLayout& s) { s.metadata.push_back(gguf_kv_u32(std::string(4097, 'k'), 1)); }},
        {"repeated key", [](GgufLayout& s) { s.metadata.push_back(gguf_kv_text("general.architecture", "llama")); }},
        {"unknown value type", [](GgufLayout& s) { s.metadata.push_back(gguf_kv("x", 13, encoded_u32(0))); }},
        {"array of arrays", [](GgufLayout& s) { s.metadata.push_back(gguf_kv("x", 9, array_header(9, 1))); }},
        {"array of unknown type", [](GgufLayout& s) { s.metadata.push_back(gguf_kv("x", 9, array_header(13, 1))); }},
        {"array of 8000001", [](GgufLayout& s) { s.metadata.push_back(gguf_kv("x", 9, array_header(0, 8000001))); }},
        {"text of 16777217", [](GgufLayout& s) { s.metadata.push_back(gguf_kv("x", 8, encoded_u64(16777217))); }},
        {"truncated text", [](GgufLayout& s) { s.metadata.push_back(gguf_kv("x", 8, encoded_u64(100000) + "ab")); }},
        {"huge text count", [](GgufLayout& s) { s.metadata.push_back(gguf_kv("x", 8, encoded_u64(~0ull))); }},
        {"alignment 0", [](GgufLayout& s) { s.metadata.push_back(gguf_kv_u32("general.alignment", 0)); }},
        {"alignment 48", [](GgufLayout& s) { s.metadata.push_back(gguf_kv_u32("general.alignment", 48)); }},
        {"alignment 8192", [](GgufLayout& s) { s.metadata.push_back(gguf_kv_u32("general.alignment", 8192)); }},
        {"alignment int32",
         [](GgufLayout& s) { s.metadata.push_back(gguf_kv("general.alignment", 5, encoded_u32(32))); }},
        {"architecture uint32", [](GgufLayout& s) { s.metadata = {gguf_kv_u32("general.architecture", 1)}; }},
        {"architecture empty", [](GgufLayout& s) { s.metadata = {gguf_kv_text("general.architecture", "")}; }},
        {"architecture 129 bytes",
         [](GgufLayout& s) { s.metadata = {gguf_kv_text("general.architecture", std::string(129, 'a'))}; }},
        {"architecture not UTF-8", [](GgufLayout& s) { s.metadata = {gguf_kv_text("general.architecture", "\xff")}; }},
        {"architecture with zero",
         [](GgufLayout& s) { s.metadata = {gguf_kv_text("general.architecture", std::string("a\0", 2))}; }},
        {"empty tensor name", [](GgufLayout& s) { s.tensors[0].name = ""; }},
        {"tensor name of 64 bytes", [](GgufLayout& s) { s.tensors[0].name = std::string(64, 'n'); }},
        {"repeated tensor name", [](GgufLayout& s) { s.tensors.push_back(s.tensors[0]); }},
        {"dimension 0", [](GgufLayout& s) { s.tensors[0].dims = {4, 0}; }},
        {"no dimensions", [](GgufLayout& s) { s.tensors[0].dims = {}; }},
        {"five dimensions", [](GgufLayout& s) { s.tensors[0].dims = {1, 1, 1, 1, 1}; }},
        {"element count overflow", [](GgufLayout& s) { s.tensors[0].dims = {1ull << 32, 1ull << 32}; }},
        {"element count 2^63", [](GgufLayout& s) { s.tensors[0].dims = {1ull << 62, 2}; }},
        {"tensor type 4", [](GgufLayout& s) { s.tensors[0].type = 4; }},
        {"tensor type 31", [](GgufLayout& s) { s.tensors[0].type = 31; }},
        {"tensor type 43", [](GgufLayout& s) { s.tensors[0].type = 43; }},
        {"offset not aligned", [](GgufLayout& s) { s.tensors[0].offset = 16; }},
        {"data past the end", [](GgufLayout& s) { s.tensors[0].dims = {257 * 8 + 1}; }},
        {"offset past the end", [](GgufLayout& s) { s.tensors[0].offset = 1ull << 40; }},
        {"offset overflow", [](GgufLayout& s) { s.tensors[0].offset = ~0ull - 31; }},
    };
    // The unchanged base, and the base whose first tensor fills the 256 data bytes exactly, must
    // both pass. So each refusal below comes from its own change.
    GgufLayout base;
    base.data_bytes = 256;
    ASSERT_EQ(check(build_gguf(base)), "ok:llama");
    base.tensors[0].dims = {256 * 8};  // exactly to the end of the file
    ASSERT_EQ(check(build_gguf(base)), "ok:llama");
    for (const Case& c : cases) {
        // A fresh layout per case, so one case's change cannot carry into the next.
        GgufLayout layout;
        layout.data_bytes = 256;
        c.change(layout);
        EXPECT_EQ(check(build_gguf(layout)), kInvalid) << c.what;
        // The shape scan reads in the same pass, so each rule holds for it too.
        EXPECT_FALSE(read_model_shape(temp_ / "model.gguf")) << c.what;
    }
    // A header cut to 23 bytes is one short of magic, version and the two 8-byte counts.
    EXPECT_EQ(check(build_gguf({}).substr(0, 23)), kInvalid) << "23 bytes";
    // Those 24 bytes form a complete fixed part with zero tensors and zero entries. It is still
    // refused, since a model needs tensors.
    EXPECT_EQ(check("GGUF" + encoded_u32(3) + std::string(16, '\0')), kInvalid) << "24 bytes, 0 tensors";
}

// A type-8 array of the given texts, each written by the fixture's text encoder.
std::string text_array(const std::vector<std::string>& texts) {
    std::string encoded = array_header(8, texts.size());
    for (const std::string& text : texts) fixtures::put_text(encoded, text);
    return encoded;
}

// A type-4 array of four-byte values.
std::string u32_array(const std::vector<std::uint32_t>& values) {
    std::string encoded = array_header(4, values.size());
    for (std::uint32_t v : values) encoded += encoded_u32(v);
    return encoded;
}

// Values that llama.cpp asserts on while loading (ending the process) are
// refused like any other bad header; values within its limits, and keys it
// does not read for this architecture, pass.
TEST_F(GgufHeaderCheck, RefusesWhatLlamaCppWouldAbortOn) {
    // Each case lists entries appended after the default architecture, and whether the header
    // should pass.
    struct Case {
        const char* what;
        std::vector<std::string> metadata;  // after general.architecture "llama"
        bool accepted;
    };
    auto u32 = [](const char* key, std::uint32_t value) { return gguf_kv_u32(key, value); };
    auto layers = [&](std::uint32_t n) { return u32("llama.block_count", n); };
    // Refused: 0 or 513 layers, a context of 2147483648, next-token layers beyond the layers, and
    // 1025 experts. Also refused: used counts above the experts or absent with experts, and used
    // counts or groups without experts. A per-layer used array is checked element by element.
    // Groups equal to the experts, not dividing them, or with none used are refused. Repeated
    // token texts are refused unless empty, and an empty token at index 1 clashes with a literal
    // "[EMPTY_1]".
    const Case cases[] = {
        {"512 layers", {layers(512)}, true},
        {"no layers", {layers(0)}, false},
        {"513 layers", {layers(513)}, false},
        {"1000 layers", {layers(1000)}, false},
        {"another architecture's layer count", {u32("qwen2.block_count", 1000)}, true},
        {"context 2147483647", {u32("llama.context_length", 2147483647)}, true},
        {"context 2147483648", {u32("llama.context_length", 2147483648u)}, false},
        {"next-token layers beyond the layers", {layers(2), u32("llama.nextn_predict_layers", 3)}, false},
        {"8 experts, 2 used, 4 groups of which 2 used",
         {layers(2), u32("llama.expert_count", 8), u32("llama.expert_used_count", 2),
          u32("llama.expert_group_count", 4), u32("llama.expert_group_used_count", 2)},
         true},
        {"1025 experts", {layers(2), u32("llama.expert_count", 1025), u32("llama.expert_used_count", 1)}, false},
        {"more used than experts", {layers(2), u32("llama.expert_count", 2), u32("llama.expert_used_count", 3)}, false},
        {"experts but none used", {layers(2), u32("llama.expert_count", 4)}, false},
        {"used without experts", {layers(2), u32("llama.expert_used_count", 1)}, false},
        {"groups without experts", {layers(2), u32("llama.expert_group_count", 1)}, false},
        {"per-layer list over the experts",
         {layers(2), u32("llama.expert_count", 8), gguf_kv("llama.expert_used_count", 9, u32_array({2, 9}))},
         false},
        {"per-layer list within the experts",
         {layers(2), u32("llama.expert_count", 8), gguf_kv("llama.expert_used_count", 9, u32_array({2, 8}))},
         true},
        {"as many groups as experts",
         {layers(2), u32("llama.expert_count", 4), u32("llama.expert_used_count", 1),
          u32("llama.expert_group_count", 4)},
         false},
        {"experts not divisible into groups",
         {layers(2), u32("llama.expert_count", 8), u32("llama.expert_used_count", 1),
          u32("llama.expert_group_count", 3), u32("llama.expert_group_used_count", 1)},
         false},
        {"groups, none used",
         {layers(2), u32("llama.expert_count", 8), u32("llama.expert_used_count", 1),
          u32("llama.expert_group_count", 2)},
         false},
        {"rope scaling yarn", {gguf_kv_text("llama.rope.scaling.type", "yarn")}, true},
        {"unknown rope scaling", {gguf_kv_text("llama.rope.scaling.type", "spiral")}, false},
        {"distinct token texts, two empty", {gguf_kv("tokenizer.ggml.tokens", 9, text_array({"a", "", "b", ""}))}, true},
        {"a token text twice", {gguf_kv("tokenizer.ggml.tokens", 9, text_array({"a", "b", "a"}))}, false},
        {"a text naming an empty token",
         {gguf_kv("tokenizer.ggml.tokens", 9, text_array({"a", "", "[EMPTY_1]"}))},
         false},
    };
    for (const Case& c : cases) {
        GgufLayout layout;
        // Appends after the layout's default entries, which begin with the llama architecture.
        layout.metadata.insert(layout.metadata.end(), c.metadata.begin(), c.metadata.end());
        EXPECT_EQ(check(build_gguf(layout)), c.accepted ? "ok:llama" : kInvalid) << c.what;
    }
    // The key names follow the architecture as written.
    GgufLayout hunyuan;
    // The key prefix is the architecture string as written, hyphen included.
    hunyuan.metadata = {gguf_kv_text("general.architecture", "hunyuan-dense"), gguf_kv_u32("hunyuan-dense.block_count", 2),
                        gguf_kv_u32("hunyuan-dense.expert_count", 1), gguf_kv_u32("hunyuan-dense.expert_used_count", 1)};
    EXPECT_EQ(check(build_gguf(hunyuan)), "ok:hunyuan-dense") << "one expert reads as none";
    // With one expert read as none, a group count now means groups without experts, and the header
    // is refused.
    hunyuan.metadata.push_back(gguf_kv_u32("hunyuan-dense.expert_group_count", 1));
    EXPECT_EQ(check(build_gguf(hunyuan)), kInvalid);
}

TEST_F(GgufHeaderCheck, HeaderMustEndWithinTheFirst64MiB) {
    GgufLayout layout;
    // Four 16 MiB texts plus their keys and headers go just past 64 MiB; with three, the header
    // ends well inside.
    std::string big(16u << 20, 'x');
    for (int i = 0; i < 4; ++i) layout.metadata.push_back(gguf_kv_text("filler." + std::to_string(i), big));
    EXPECT_EQ(check(build_gguf(layout)), kInvalid);
    layout.metadata.pop_back();
    EXPECT_EQ(check(build_gguf(layout)), "ok:llama");
}

TEST_F(GgufHeaderCheck, RefusesT5FamiliesForChat) {
    // Upper-case "T5" gets the same text, in line with the lower-casing seen above.
    for (const char* arch : {"T5", "mt5", "t5encoder"}) {
        GgufLayout layout;
        layout.metadata = {gguf_kv_text("general.architecture", arch)};
        EXPECT_EQ(check(build_gguf(layout)), std::string(kCannotChatText)) << arch;
    }
}

TEST_F(GgufHeaderCheck, ExtensionMustBeGguf) {
    std::string valid = build_gguf({});
    // The extension compare ignores case, and a name with a stem before ".gguf" passes even if it
    // starts with a dot.
    EXPECT_EQ(check(valid, "model.GGUF"), "ok:llama");
    EXPECT_EQ(check(valid, ".x.gguf"), "ok:llama");
    // A bare ".gguf" is refused like a missing or different extension; std::filesystem reads such
    // a name as a stem with no extension.
    for (const char* name : {"model.gguf.part", "model", ".gguf", "model.ggu", "model.gguff"}) {
        EXPECT_EQ(check(valid, name), std::string(kOnlyGgufText)) << name;
    }
    // Non-UTF-8 bytes in the extension give the extension text, not the invalid-header text.
    EXPECT_EQ(check(valid, "model.\xff\xff\xff\xff"), std::string(kOnlyGgufText));
}

TEST_F(GgufHeaderCheck, FileMustPassThePrivateFileRules) {
    // The target file itself passes, so the refusal for link.gguf comes from the symlink alone.
    write_file(temp_ / "real.gguf", build_gguf({}));
    fs::create_symlink(temp_ / "real.gguf", temp_ / "link.gguf");
    EXPECT_EQ(shown(check_gguf_model_file(temp_ / "link.gguf")), kInvalid);
    // chmod sets 0666 outright, whatever a umask may have removed at creation, so the file really
    // is shared when checked.
    write_file(temp_ / "shared.gguf", build_gguf({}), 0666);
    ::chmod((temp_ / "shared.gguf").c_str(), 0666);
    EXPECT_EQ(shown(check_gguf_model_file(temp_ / "shared.gguf")), kInvalid);
    // A directory named like a model, a missing path, and a path with an embedded zero byte all
    // give the invalid-header text. The zero byte is kept by passing 13 characters explicitly.
    fs::create_directory(temp_ / "dir.gguf");
    EXPECT_EQ(shown(check_gguf_model_file(temp_ / "dir.gguf")), kInvalid);
    EXPECT_EQ(shown(check_gguf_model_file(temp_ / "missing.gguf")), kInvalid);
    EXPECT_EQ(shown(check_gguf_model_file(std::string("/tmp/a\0b.gguf", 13))), kInvalid);
}

// The sentences as the user reads them, written out in full, so that a
// changed word in a constant fails here.
TEST(ModelFormatTexts, AreTheFixedSentences) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {kOnlyGgufText, "Only GGUF files can be loaded by this engine."},
        {kInvalidGgufText, "Invalid or unsupported GGUF header."},
        {kCannotChatText, "This model cannot chat in this app. Choose the recommended Qwen chat model instead."},
    };
    // Each pair is unpacked and compared as string views, so the constant must match the sentence
    // byte for byte.
    for (auto [constant, sentence] : sentences) EXPECT_EQ(constant, sentence);
}

}  // namespace
}  // namespace norl
