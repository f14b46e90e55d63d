/*
 * Checks and reads extension text, a single-space-separated run of key=value words no longer than
 * ZEM_EXTENSION_TEXT_MAX, and builds such text word by word. find() takes a key's value only when
 * it appears exactly once and well formed; add() appends only valid words that fit.
 */
#include "extensions/extension_words.h"

#include <cstring>

namespace zem {

bool is_extension_key(std::string_view key) {
    // A lower-case letter first, then lower-case letters, digits or underscores: "a1_b" passes,
    // "1a" and "A" fail.
    if (key.empty() || !(key[0] >= 'a' && key[0] <= 'z')) return false;
    for (const char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool is_extension_value(std::string_view value) {
    if (value.empty()) return false;
    // Printable ASCII without the space: control characters, DEL and bytes above '~' fail.
    for (const char c : value)
        if (c <= ' ' || c > '~') return false;
    return true;
}

ExtensionWords::ExtensionWords(const char *text)
    : ExtensionWords(text ? std::string_view(text, ::strnlen(text, ZEM_EXTENSION_TEXT_MAX + 1)) : std::string_view()) {}

ExtensionWords::ExtensionWords(std::string_view text)
    : text_(text.size() > ZEM_EXTENSION_TEXT_MAX ? std::string_view() : text) {}

ExtensionWord ExtensionWords::find(std::string_view key) const {
    ExtensionWord found;
    std::string_view rest = text_;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view piece = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        const std::size_t equals = piece.find('=');
        // Empty pieces from repeated spaces, pieces without '=', and other keys are skipped; an
        // invalid key never matches.
        if (equals == std::string_view::npos || piece.substr(0, equals) != key || !is_extension_key(key)) continue;
        const std::string_view value = piece.substr(equals + 1);
        if (found.state != ExtensionWord::absent || !is_extension_value(value)) {
            // Two answers to one question, or an empty one: neither is taken.
            found.state = ExtensionWord::malformed;
            found.value = {};
            continue;
        }
        found.state = ExtensionWord::present;
        found.value = value;
    }
    return found;
}

bool ExtensionText::add(std::string_view key, std::string_view value) {
    if (!is_extension_key(key) || !is_extension_value(value)) return false;
    const std::size_t separator = length_ > 0 ? 1 : 0;
    // For example, 10 bytes held plus "k" and "v" grow to 10+1+1+1+1=14.
    const std::size_t grown = length_ + separator + key.size() + 1 + value.size();
    if (grown > ZEM_EXTENSION_TEXT_MAX) return false;
    char *at = text_ + length_;
    if (separator) *at++ = ' ';
    std::memcpy(at, key.data(), key.size());
    at += key.size();
    *at++ = '=';
    std::memcpy(at, value.data(), value.size());
    length_ = grown;
    text_[length_] = '\0';
    return true;
}

} // namespace zem
