#include "file_chat/embedding_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norl {
namespace {

TEST(NormalizeEmbedding, DividesByTheLengthOrRefusesAVectorWithoutOne) {
    EmbeddingVector vector{3.0f, 0.0f, -4.0f};
    ASSERT_TRUE(normalize_embedding(vector));
    EXPECT_EQ(vector, (EmbeddingVector{0.6f, 0.0f, -0.8f}));

    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const EmbeddingVector refused[] = {
        {},
        {0.0f, 0.0f},
        {1.0f, std::nanf("")},
        {kInfinity, 1.0f},
        {3e20f, 3e20f},  // the sum of squares overflows 32 bits
    };
    for (EmbeddingVector bad : refused) {
        auto normalized = normalize_embedding(bad);
        ASSERT_FALSE(normalized);
        EXPECT_EQ(normalized.error().message, kInvalidVectorText);
    }
}

// The sentences as the user reads them, written out in full, so that a
// changed word in a constant fails here.
TEST(EmbeddingVectorTexts, AreTheFixedSentences) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {kInvalidVectorText, "The embedding model produced an invalid vector."},
    };
    for (auto [constant, sentence] : sentences) EXPECT_EQ(constant, sentence);
}

}  // namespace
}  // namespace norl
