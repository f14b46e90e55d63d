// The extension words a record carries in net_dir (wire/zem_request_data.h):
// `key=value` words separated by single spaces, at most
// ZEM_EXTENSION_TEXT_MAX bytes. Both sides read them with ExtensionWords
// and write them with ExtensionText; neither allocates.
#pragma once

#include <cstddef>
#include <string_view>

#include "wire/zem_request_data.h"

namespace zem {

// What a lookup found.
struct ExtensionWord {
    enum State {
        absent,    // no word has the key
        present,   // exactly one word has it; `value` is its text
        malformed, // the key is there but unusable: given twice, or with an empty value
    };
    State state = absent;
    std::string_view value;
};

// Reads the words of a received net_dir. The text is untrusted: a text
// longer than ZEM_EXTENSION_TEXT_MAX holds no words at all, and a piece
// that is not `key=value` (a host's path, a stray character) is ignored. A
// key is lower-case letters, digits and '_', starting with a letter; a value
// is printable ASCII without spaces. The text must outlive the reader.
class ExtensionWords {
public:
    explicit ExtensionWords(const char *text);
    explicit ExtensionWords(std::string_view text);

    ExtensionWord find(std::string_view key) const;

private:
    std::string_view text_; // empty when the text is too long to hold words
};

// Builds a net_dir of words in a fixed buffer, for chunks sent on the hot
// path. A word that would not fit, or that is not a valid word, is refused.
class ExtensionText {
public:
    ExtensionText() { text_[0] = '\0'; }
    // False (and nothing added) when key or value is not valid or the text
    // would exceed ZEM_EXTENSION_TEXT_MAX.
    bool add(std::string_view key, std::string_view value);
    void clear() {
        length_ = 0;
        text_[0] = '\0';
    }
    const char *c_str() const { return text_; }
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }

private:
    char text_[ZEM_EXTENSION_TEXT_MAX + 1]; // only the first length_ + 1 bytes are set
    std::size_t length_ = 0;
};

// Whether key and value make a word as the reader takes it.
bool is_extension_key(std::string_view key);
bool is_extension_value(std::string_view value);

} // namespace zem
