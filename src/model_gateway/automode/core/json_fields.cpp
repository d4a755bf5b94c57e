/*
 * Reads the JSON objects of the decision core leniently. Each accessor looks up one member through
 * json_member, which yields a shared null for a missing key or a non-object, and the typed readers
 * then treat a wrong type as absent. The references they return point either to static values or
 * into the caller's object. compare_floats gives sorts a total order over doubles.
 */
#include "model_gateway/automode/core/json_fields.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace norl {
namespace {

// Static, so the reference it returns stays valid after the call.
const Json& null_json() {
    static const Json kNull;
    return kNull;
}

// Flips the magnitude bits of negative floats so that the signed integers
// sort like the IEEE total order.
std::int64_t total_order_key(double value) {
    // bits >> 63 is all ones for a negative value and zero otherwise; shifted right once as
    // unsigned, it covers every bit but the sign. XOR then reverses the order of negative
    // magnitudes: the raw bits of -2.0 compare above those of -1.0, and the flipped ones below.
    auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

const Json& json_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return null_json();
    auto it = object.find(key);
    return it == object.end() ? null_json() : *it;
}

const Json::array_t& json_array_field(const Json& object, std::string_view key) {
    static const Json::array_t kEmpty;
    const Json& value = json_member(object, key);
    return value.is_array() ? value.get_ref<const Json::array_t&>() : kEmpty;
}

std::optional<double> json_number(const Json& object, std::string_view key) {
    const Json& value = json_member(object, key);
    if (!value.is_number()) return std::nullopt;
    double number = value.get<double>();
    // NaN and infinities read as absent, like a missing key.
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

double json_number_field(const Json& object, std::string_view key, double fallback) {
    return json_number(object, key).value_or(fallback);
}

std::string json_text_field(const Json& object, std::string_view key) {
    const Json& value = json_member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

Json json_text_or_null(const Json& object, std::string_view key) {
    const Json& value = json_member(object, key);
    return value.is_string() ? value : Json();
}

std::optional<std::string> json_nonempty_text(const Json& object, std::string_view key) {
    std::string text = json_text_field(object, key);
    if (text.empty()) return std::nullopt;
    return text;
}

bool json_flag(const Json& object, std::string_view key) {
    const Json& value = json_member(object, key);
    return value.is_boolean() && value.get<bool>();
}

bool json_text_is(const Json& object, std::string_view key, std::string_view text) {
    const Json& value = json_member(object, key);
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::string arm_id_text(const Json& arm) {
    // An empty armId counts as absent, so the arm falls back to its id.
    return json_nonempty_text(arm, "armId").value_or(json_text_field(arm, "id"));
}

std::string account_id_text(const Json& arm) {
    return json_nonempty_text(arm, "accountId").value_or(json_text_field(arm, "id"));
}

Json json_array_from_strings(const std::vector<std::string>& texts) {
    Json array = Json::array();
    for (const std::string& text : texts) array.push_back(text);
    return array;
}

int compare_floats(double a, double b) {
    std::int64_t ka = total_order_key(a);
    std::int64_t kb = total_order_key(b);
    // Keys are equal only for identical bits, so NaNs with different payloads do not compare
    // equal.
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

}  // namespace norl
