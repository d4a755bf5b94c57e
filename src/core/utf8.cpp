#include "core/utf8.h"

namespace norl {
namespace {

struct ByteRange {
    unsigned char low;
    unsigned char high;
};

constexpr ByteRange kContinuation{0x80, 0xBF};

// The well-formed sequences: the allowed range of each byte after the lead.
// Returns the sequence length, 0 for a byte that cannot lead.
std::size_t sequence_ranges(unsigned char lead, ByteRange (&next)[3]) {
    next[0] = next[1] = next[2] = kContinuation;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) next[0] = {0xA0, 0xBF};  // no overlongs
        if (lead == 0xED) next[0] = {0x80, 0x9F};  // no surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) next[0] = {0x90, 0xBF};  // no overlongs
        if (lead == 0xF4) next[0] = {0x80, 0x8F};  // nothing above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

Utf8Scan scan_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        ByteRange next[3];
        std::size_t length = sequence_ranges(static_cast<unsigned char>(bytes[i]), next);
        if (length == 0) return {i, 1};
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k == bytes.size()) return {i, 0};
            auto byte = static_cast<unsigned char>(bytes[i + k]);
            if (byte < next[k - 1].low || byte > next[k - 1].high) return {i, k};
        }
        i += length;
    }
    return {i, 0};
}

bool is_valid_utf8(std::string_view bytes) { return scan_utf8(bytes).valid_up_to == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        Utf8Scan scan = scan_utf8(bytes);
        text.append(bytes.substr(0, scan.valid_up_to));
        if (scan.valid_up_to == bytes.size()) break;
        text.append(kReplacementCharacter);
        std::size_t skip = scan.invalid_length == 0 ? bytes.size() - scan.valid_up_to : scan.invalid_length;
        bytes.remove_prefix(scan.valid_up_to + skip);
    }
    return text;
}

}  // namespace norl
