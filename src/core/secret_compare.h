#pragma once
#include <string_view>

namespace norl {

// Compares two secrets in time that depends only on their lengths, so that
// a caller cannot learn how many leading bytes of a guess were right.
bool secrets_equal(std::string_view presented, std::string_view stored);

}  // namespace norl
