#include "core/decimal_text.h"

#include <charconv>

namespace norl {

std::string shortest_decimal(double value) {
    // 32 characters hold the longest shortest form of any double.
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end);
}

}  // namespace norl
