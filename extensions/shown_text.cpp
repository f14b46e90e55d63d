#include "extensions/shown_text.h"

#include <cstdio>

namespace zem::text {

namespace {

// Characters that move text or end a line in a terminal or an editor
// although they are not control characters by their byte.
bool hidden_mark(unsigned long point) {
    return (point >= 0x80 && point < 0xa0) || point == 0x200e || point == 0x200f || point == 0x2028 ||
           point == 0x2029 || (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

unsigned long code_point(std::string_view text, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (length == 1) return byte(0);
    // The lead byte keeps its low 7-length bits (0x1f for two bytes, 0x0f for three, 0x07 for
    // four). For "é", 0xc3 0xa9 gives (0xc3 & 0x1f) = 3, then (3 << 6) | 0x29 = 0xe9.
    unsigned long point = byte(0) & (0x7fu >> length);
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (byte(k) & 0x3fu);
    return point;
}

} // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // Narrowing the second-byte range refuses overlong forms (0xe0 needs at least 0xa0, 0xf0
        // at least 0x90), surrogates (0xed at most 0x9f) and points above 0x10ffff (0xf4 at most
        // 0x8f).
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, so its bytes are escaped one
    // by one.
    if (i + length > text.size()) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    return length;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char code[12];
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_sequence_length(text, i);
        // Only the one bad byte is skipped, and the next byte is tried as a new start: 0xc3
        // followed by 'A' comes out as "\xc3A".
        if (length == 0 || (length == 1 && (byte < 0x20 || byte == 0x7f))) {
            if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte == '\t') {
                out += "\\t";
            } else {
                std::snprintf(code, sizeof code, "\\x%02x", byte);
                out += code;
            }
            ++i;
            continue;
        }
        // Doubling the backslash keeps escapes unambiguous: a literal backslash-n in the input
        // shows as "\\n", never as an escaped newline.
        if (byte == '\\') {
            out += "\\\\";
        } else if (const unsigned long point = code_point(text, i, length); hidden_mark(point)) {
            std::snprintf(code, sizeof code, "\\u%04lx", point);
            out += code;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

} // namespace zem::text
