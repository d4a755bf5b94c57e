#pragma once
// Text made of pieces, by appending them in order.
//
// GCC 12 at -O3 takes the prepend in `"[" + std::to_string(n)` (a literal
// before a temporary string) for an overlapping copy and warns
// (-Wrestrict), which fails the product build. Appending never does.
#include <string>

namespace norl {

// Each piece is anything a std::string can be appended with: strings, views,
// C strings or single characters.
template <class... Pieces>
std::string concat(const Pieces&... pieces) {
    std::string text;
    (text += ... += pieces);
    return text;
}

}  // namespace norl
