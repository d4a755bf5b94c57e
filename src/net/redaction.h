#pragma once
#include <string>
#include <string_view>

namespace norl {

// A copy of the text with secrets replaced, by five rules in order: PEM
// private-key blocks, bearer tokens, the values of secret-named keys, tokens
// with a published prefix, and 64-digit hexadecimal strings.
std::string redact(std::string_view text);

}  // namespace norl
