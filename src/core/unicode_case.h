#pragma once
// Unicode lower-casing of text, independent of the locale.
#include <string>
#include <string_view>

namespace norl {

// The text in lower case by Unicode's default full mapping: one character
// may become several (U+0130 becomes "i" and a combining dot above), and a
// capital sigma that ends a word becomes the final sigma. Takes valid UTF-8
// text.
std::string unicode_lower(std::string_view text);

}  // namespace norl
