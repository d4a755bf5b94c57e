/*
 * Tests read_model_shape, which scans a GGUF header for the file size, the expert count, the
 * experts used and the bytes held by expert tensors. It also tests is_expert_tensor_name, which
 * decides which tensors count. Expert bytes run from each expert tensor's offset to the next
 * offset in file order, or to the end of the data for the last one, so directory order does not
 * matter. An unreadable file or inconsistent offsets give no shape at all.
 */
#include "engine/model_shape.h"

#include <gtest/gtest.h>

#include "gguf_bytes.h"
#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl {
namespace {

using fixtures::build_gguf;
using fixtures::gguf_kv;
using fixtures::gguf_kv_text;
using fixtures::gguf_kv_u32;
using fixtures::GgufLayout;
using testing::TempDir;
using testing::write_file;

class ModelShapeRead : public ::testing::Test {
protected:
    // Writes the layout under the name in the temporary directory and reads its shape back.
    std::optional<ModelShape> shape_of(const GgufLayout& layout, const std::string& name = "m.gguf") {
        write_file(temp_ / name, build_gguf(layout));
        return read_model_shape(temp_ / name);
    }
    TempDir temp_;
};

// Two dense tensors and three expert tensors of 64 bytes each, in shuffled
// directory order.
GgufLayout mixture_spec() {
    GgufLayout layout;
    layout.metadata = {gguf_kv_text("general.architecture", "qwen3moe"), gguf_kv_u32("qwen3moe.expert_count", 4),
                     gguf_kv_u32("qwen3moe.expert_used_count", 2)};
    // Offsets 0, 64, 128, 192 and 256 are 64 bytes apart. The expert tensors at 128, 192 and 256
    // each span 64 bytes, to the next offset or to the data end at 320, for 192 in all.
    layout.tensors = {{"blk.0.ffn_down_exps.weight", {16}, 0, 192},
                    {"token_embd.weight", {16}, 0, 0},
                    {"blk.0.ffn_up_exps.weight", {16}, 0, 128},
                    {"blk.0.attn_q.weight", {16}, 0, 64},
                    {"blk.0.ffn_gate_chexps.weight", {16}, 0, 256}};
    layout.data_bytes = 320;
    return layout;
}

TEST_F(ModelShapeRead, SumsTheExpertTensorsUpToTheirNeighbours) {
    auto shape = shape_of(mixture_spec());
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->file_size, std::filesystem::file_size(temp_ / "m.gguf"));
    EXPECT_EQ(shape->expert_bytes, 192u);
    EXPECT_EQ(shape->expert_count, 4u);
    EXPECT_EQ(shape->experts_used, 2u);

    GgufLayout layout = mixture_spec();
    layout.data_bytes = 1000;  // the last tensor reaches to the end of the file
    // 64 + 64 for the first two expert tensors, plus 1000 − 256 = 744 for the last, gives 872.
    EXPECT_EQ(shape_of(layout)->expert_bytes, 128u + 1000u - 256u);
}

TEST_F(ModelShapeRead, LaterExpertKeysWinAndOtherTypesArePassedOver) {
    GgufLayout layout = mixture_spec();
    // An expert count under another architecture's prefix is still read, and as the later entry it
    // replaces 4 with 8.
    layout.metadata.push_back(gguf_kv_u32("other.expert_count", 8));
    // A type-10 value is not taken as the used count, so the earlier 2 stands.
    layout.metadata.push_back(gguf_kv("third.expert_used_count", 10, std::string(8, '\x07')));
    auto shape = shape_of(layout);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->expert_count, 8u);
    EXPECT_EQ(shape->experts_used, 2u);
}

TEST_F(ModelShapeRead, DenseRealModelHasNoExperts) {
    ASSERT_TRUE(fixtures::write_tiny_llama(temp_ / "tiny.gguf").has_value());
    auto shape = read_model_shape(temp_ / "tiny.gguf");
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->expert_bytes, 0u);
    EXPECT_EQ(shape->expert_count, 0u);
    EXPECT_EQ(shape->file_size, std::filesystem::file_size(temp_ / "tiny.gguf"));
}

TEST_F(ModelShapeRead, NoShapeForUnreadableOrInconsistentFiles) {
    GgufLayout shared_offset = mixture_spec();
    // A shared offset, an offset of 8 that breaks alignment, and a last offset of 256 past 200
    // data bytes each give no shape. So do a wrong extension, a missing file and bad magic.
    shared_offset.tensors[1].offset = 64;
    EXPECT_FALSE(shape_of(shared_offset));
    GgufLayout unaligned = mixture_spec();
    unaligned.tensors[1].offset = 8;
    EXPECT_FALSE(shape_of(unaligned));
    GgufLayout beyond = mixture_spec();
    beyond.data_bytes = 200;  // the last offset lies past the data
    EXPECT_FALSE(shape_of(beyond));
    EXPECT_FALSE(shape_of(mixture_spec(), "m.bin"));
    EXPECT_FALSE(read_model_shape(temp_ / "missing.gguf"));
    GgufLayout bad_magic;
    bad_magic.magic = "GGML";
    EXPECT_FALSE(shape_of(bad_magic));
}

TEST(ExpertTensorName, MatchesTheExpertPatternAnywhereInTheName) {
    // A match needs a dot right before "ffn_", then up, down or gate, then "_exps" or "_chexps",
    // wherever this sits in the name.
    for (const char* name : {"blk.0.ffn_up_exps.weight", "blk.12.ffn_down_exps.weight", "blk.1.ffn_gate_chexps.bias",
                             "x.ffn_up_exps"}) {
        EXPECT_TRUE(is_expert_tensor_name(name)) << name;
    }
    // No dot before "ffn_", a non-dot separator, a shared-expert "shexp" tensor and an unknown
    // "side" part each fail the match.
    for (const char* name : {"blk.0.ffn_up.weight", "ffn_up_exps.weight", "blk.0.ffn_up_shexp.weight",
                             "blk.0Xffn_up_exps", "blk.0.ffn_side_exps"}) {
        EXPECT_FALSE(is_expert_tensor_name(name)) << name;
    }
}

}  // namespace
}  // namespace norl
