#pragma once
// What binds the user's consent to one request and what the user sees of it.
#include <string>
#include <string_view>
#include <vector>

namespace norl {

// The question as the Norl window shows it: every invisible or
// direction-changing character (tab and line feed excepted) is written as
// "[U+XXXX]", so nothing the user cannot see reaches an AI unnoticed.
std::string approval_preview(std::string_view question);

// The digest of [client id, tool, question, AI keys in ascending byte order]
// as compact JSON: a consent covers the same client, tool, question and AIs,
// in whatever order the AIs were named.
std::string request_key(std::string_view client_id, std::string_view tool, std::string_view question,
                        std::vector<std::string> ai_keys);

}  // namespace norl
