/*
 * Builds the two views of a request that consent relies on. approval_preview turns the question
 * into text where listed code points appear as "[U+XXXX]" tags. request_key hashes the client,
 * tool, question and AIs into a key that does not depend on the order of the AIs.
 */
#include "norl_mcp/hub/approval_request.h"

#include <algorithm>
#include <cstdio>

#include "core/digest.h"
#include "core/json.h"
#include "core/utf8.h"

namespace norl {
namespace {

// Inclusive ranges from first to last, searched in order on every code point.
constexpr CodePointRange kShownAsCodePoint[] = {
    {0x0000, 0x0008}, {0x000B, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD},   {0x034F, 0x034F},
    {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

bool shown_as_code_point(char32_t c) {
    return std::any_of(std::begin(kShownAsCodePoint), std::end(kShownAsCodePoint),
                       [c](CodePointRange range) { return c >= range.first && c <= range.last; });
}

}  // namespace

std::string approval_preview(std::string_view question) {
    std::string preview;
    for (std::size_t at = 0; at < question.size();) {
        // Each step decodes one code point and moves ahead by its byte length, so the unlisted
        // bytes are copied exactly.
        auto [c, length] = decode_utf8_at(question, at);
        if (shown_as_code_point(c)) {
            char shown[16];
            // %04X pads to at least four hex digits and writes longer code points in full.
            std::snprintf(shown, sizeof shown, "[U+%04X]", static_cast<unsigned>(c));
            preview += shown;
        } else {
            preview += question.substr(at, length);
        }
        at += length;
    }
    return preview;
}

std::string request_key(std::string_view client_id, std::string_view tool, std::string_view question,
                        std::vector<std::string> ai_keys) {
    // Sorting makes ["b","a"] and ["a","b"] give one key; the caller's vector was copied in, so
    // theirs stays unchanged.
    std::sort(ai_keys.begin(), ai_keys.end());
    Json request = Json::array({client_id, tool, question, ai_keys});
    return sha256_hex(dump_compact(request));
}

}  // namespace norl
