/*
 * Text and token rules applied while a chat becomes a prompt: reasoning is stripped from earlier
 * qwen3 answers, a "/no_think" request is spotted, a gemma3 start token is kept in front, and bad
 * input is described in words.
 */
#include "runtime_server/chat_prompt.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/utf8.h"

namespace norl {

std::string think_free_content(std::string_view content) {
    constexpr std::string_view kThinkEnd = "</think>";
    // rfind takes the last closing tag, so "<think>a</think>x<think>b</think>y" keeps only "y".
    if (auto end = content.rfind(kThinkEnd); end != std::string_view::npos) {
        content.remove_prefix(end + kThinkEnd.size());
        // When only newlines remain, find_first_not_of gives npos; min clamps it to the size, so
        // everything is removed without reading past the end.
        content.remove_prefix(std::min(content.find_first_not_of('\n'), content.size()));
    }
    // This runs on what the closing-tag step left, so an unfinished block is cut off:
    // "done<think>plan" becomes "done".
    if (auto start = content.find("<think>"); start != std::string_view::npos) content = content.substr(0, start);
    return std::string(content);
}

bool asks_no_think(const std::vector<ChatMessage>& messages) {
    return std::ranges::any_of(messages, [](const ChatMessage& m) {
        return m.role == "system" && trim_ascii_space(m.content) == "/no_think";
    });
}

void ensure_leading_token(std::vector<TokenId>& tokens, TokenId token) {
    if (token < 0) return;
    if (tokens.empty() || tokens.front() != token) tokens.insert(tokens.begin(), token);
}

std::optional<std::string> nul_byte_error(std::string_view text) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    return "nul byte found in provided data at position: " + std::to_string(nul);
}

std::string utf8_error_description(std::string_view bytes) {
    const Utf8Scan scan = scan_utf8(bytes);
    if (scan.valid_up_to == bytes.size()) return {};
    if (scan.invalid_length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(scan.valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(scan.invalid_length) + " bytes from index " +
           std::to_string(scan.valid_up_to);
}

}  // namespace norl
