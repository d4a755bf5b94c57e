// The product build expects the real file-search model, whatever model this
// tree was built to expect: the header here is the one a product build
// writes.
#include <gtest/gtest.h>

#include "engine/file_search_model.h"

namespace norl {
namespace {

TEST(ProductFileSearchModel, IsBgeSmallEnV15InF16Gguf) {
    EXPECT_EQ(kFileSearchModelBytes, 67308128u);
    EXPECT_EQ(kFileSearchModelSha256, "f0b2fef971e8366438bfd2d9aefea1b0115919389448806d290237f638bae999");
}

}  // namespace
}  // namespace norl
