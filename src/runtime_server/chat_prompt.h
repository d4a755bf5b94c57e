#pragma once
// Model-family rules for turning chat messages into a prompt, kept apart
// from llama.cpp so that they can be checked on their own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_server/generation_job.h"
#include "runtime_server/inference_backend.h"

namespace norl {

// qwen3: an earlier assistant turn reaches the template without its
// reasoning: only what follows the last "</think>" (newlines right after it
// dropped), and nothing from an unfinished "<think>" on.
std::string think_free_content(std::string_view content);

// qwen3: a system message that is exactly "/no_think" (white space around
// it aside) asks for an answer without reasoning.
bool asks_no_think(const std::vector<ChatMessage>& messages);
inline constexpr std::string_view kEmptyThinkBlock = "<think>\n\n</think>\n\n";

// gemma3: the start token once in front, unless it is none (negative).
void ensure_leading_token(std::vector<TokenId>& tokens, TokenId token);

// What C strings cannot hold: "nul byte found in provided data at position: N".
std::optional<std::string> nul_byte_error(std::string_view text);

// Why bytes are not UTF-8, in words; empty when they are.
std::string utf8_error_description(std::string_view bytes);

}  // namespace norl
