/*
 * Scales a passage vector to unit length, refusing one whose sum of squares is zero or whose
 * length is infinite or NaN.
 */
#include "file_chat/embedding_vector.h"

#include <cmath>
#include <string>

namespace norl {

Result<void> normalize_embedding(EmbeddingVector& vector) {
    float sum = 0.0f;
    for (float component : vector) sum += component * component;
    const float length = std::sqrt(sum);
    if (sum == 0.0f || !std::isfinite(length)) return fail(std::string(kInvalidVectorText));
    for (float& component : vector) component /= length;
    return {};
}

}  // namespace norl
