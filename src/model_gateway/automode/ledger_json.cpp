/*
 * Writes ledger JSON recursively, sending every floating-point value through one fixed formatter
 * and leaving all other values to dump_compact. The formatter takes the shortest round-trip digits
 * from scientific to_chars and then lays them out in plain or exponent notation, depending on the
 * magnitude.
 */
#include "model_gateway/automode/ledger_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/concat.h"

namespace norl {
namespace {

// The shortest digits that read back as the same value, and the decimal
// exponent of the first digit: 0.00015 gives "15" and -4.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortest_digits(double magnitude) {
    char buffer[64];
    // Scientific format without a precision yields the shortest digits that read back exactly; 64
    // bytes is more than any double needs.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));  // such as "1.5e-07"
    std::size_t e = text.find('e');
    ShortestDigits out;
    // The decimal point is dropped, so "1.5e-07" gives the digits "15" and the exponent -7.
    for (char c : text.substr(0, e)) {
        if (c != '.') out.digits.push_back(c);
    }
    std::string_view exponent = text.substr(e + 1);
    // from_chars does not accept a leading '+', so it is removed first.
    if (exponent.starts_with('+')) exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
    return out;
}

std::string plain_notation(const ShortestDigits& shortest) {
    const std::string& digits = shortest.digits;
    // For digits "15" and exponent -4 this gives "0." + "000" + "15" = "0.00015".
    if (shortest.exponent < 0) return "0." + std::string(static_cast<std::size_t>(-shortest.exponent - 1), '0') + digits;
    std::size_t whole = static_cast<std::size_t>(shortest.exponent) + 1;
    // For digits "25" and exponent 2, whole is 3, which gives "250.0". For digits "15" and
    // exponent 0, whole is 1, and the next line gives "1.5".
    if (digits.size() <= whole) return digits + std::string(whole - digits.size(), '0') + ".0";
    return digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string exponent_notation(const ShortestDigits& shortest) {
    std::string out = shortest.digits.substr(0, 1);
    // A single digit gets no fraction, as in "1e+16".
    if (shortest.digits.size() > 1) out += concat(".", shortest.digits.substr(1));
    out += shortest.exponent < 0 ? "e-" : "e+";
    return out + std::to_string(std::abs(shortest.exponent));
}

}  // namespace

std::string format_ledger_double(double value) {
    if (!std::isfinite(value)) return "null";
    std::string sign = std::signbit(value) ? "-" : "";
    double magnitude = std::fabs(value);
    // Negative zero keeps its sign and is written "-0.0".
    if (magnitude == 0) return sign + "0.0";
    ShortestDigits shortest = shortest_digits(magnitude);
    // 0.00001 has exponent -5 and is still written plain, while 1e16 and above switch to exponent
    // notation.
    bool plain = magnitude >= 0.00001 && magnitude < 1e16;
    return concat(sign, plain ? plain_notation(shortest) : exponent_notation(shortest));
}

std::string dump_ledger_json(const OrderedJson& value) {
    if (value.is_number_float()) return format_ledger_double(value.get<double>());
    if (value.is_object()) {
        std::string out = "{";
        for (const auto& [key, member] : value.items()) {
            // A size above 1 means that a member has already been written after the brace.
            if (out.size() > 1) out += ",";
            // The key goes through dump_compact so that it is quoted and escaped like any other
            // text.
            out += dump_compact(OrderedJson(key)) + ":" + dump_ledger_json(member);
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (const OrderedJson& member : value) {
            if (out.size() > 1) out += ",";
            out += dump_ledger_json(member);
        }
        return out + "]";
    }
    return dump_compact(value);
}

}  // namespace norl
