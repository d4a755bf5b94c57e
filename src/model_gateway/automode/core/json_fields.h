#pragma once
// Lenient reads of the decision core's request and arm objects: every key is
// optional and a value of the wrong JSON type reads as absent, so any request
// gives an answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace norl {

// The member `key` of an object, or null when absent or not an object.
const Json& json_member(const Json& object, std::string_view key);
// The elements of an array member; empty when absent or not an array.
const Json::array_t& json_array_field(const Json& object, std::string_view key);
// A finite number member, or nothing.
std::optional<double> json_number(const Json& object, std::string_view key);
double json_number_field(const Json& object, std::string_view key, double fallback);
// A string member, or the empty text.
std::string json_text_field(const Json& object, std::string_view key);
// A string member, or null.
Json json_text_or_null(const Json& object, std::string_view key);
// A non-empty string member, or nothing.
std::optional<std::string> json_nonempty_text(const Json& object, std::string_view key);
// True only when the member is the JSON value true.
bool json_flag(const Json& object, std::string_view key);
// True when the member is a string equal to `text`.
bool json_text_is(const Json& object, std::string_view key, std::string_view text);

// The shared identity of an arm across accounts, and the account it runs on.
std::string arm_id_text(const Json& arm);
std::string account_id_text(const Json& arm);

Json json_array_from_strings(const std::vector<std::string>& texts);

// Orders floats by their IEEE total order (-0.0 before 0.0, NaN at the
// ends), so sorts stay well defined whatever the numbers are. Negative when
// a comes first.
int compare_floats(double a, double b);

}  // namespace norl
