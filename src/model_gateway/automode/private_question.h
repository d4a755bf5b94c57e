#pragma once
// Whether a question looks private: passwords, keys, money, health, legal or
// family matters, a card or account number, or a secret API key. A question
// that looks private stays on this computer unless the user lets it go online.
#include <string_view>

namespace norl {

// Never fails; the text is UTF-8. Only ASCII letters are folded, so a phrase
// written with a non-ASCII capital is not found.
bool looks_private(std::string_view text);

}  // namespace norl
