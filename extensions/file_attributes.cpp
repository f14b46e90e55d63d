/*
 * Writes a file's permission bits and modification time as `mode` and `mtime` extension words, and
 * reads them back from received words with a small digit parser. Each attribute is read on its
 * own: a word that is absent, given twice or not plain digits leaves only its own has_ flag false.
 */
#include "extensions/file_attributes.h"

#include <cstdio>
#include <string_view>

namespace zem {
namespace {

// The value of `key` when exactly one word has it, else empty.
std::string_view word_value(const ExtensionWords &words, std::string_view key) {
    const ExtensionWord word = words.find(key);
    return word.state == ExtensionWord::present ? word.value : std::string_view();
}

// Digits only, at most max_digits of them, in base 8 or 10.
bool parse_number(std::string_view text, int base, std::size_t max_digits, long long &value) {
    // Empty text fails here, and so does an absent or malformed word, since word_value gives empty
    // for both. The length cap keeps result from overflowing.
    if (text.empty() || text.size() > max_digits) return false;
    long long result = 0;
    for (const char c : text) {
        // Only '0' up to base-1 is accepted, with no sign or space, so in base 8 "0755" gives 493
        // while "0789" is refused.
        if (c < '0' || c >= '0' + base) return false;
        result = result * base + (c - '0');
    }
    value = result;
    return true;
}

} // namespace

bool add_file_attributes(ExtensionText &text, const struct stat &status, bool with_mtime) {
    char mode[8];
    // %04o pads to four octal digits, so mode 0644 is written as "0644" and 05 as "0005", within
    // the reader's four-digit limit.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 0777));
    if (!text.add("mode", mode)) return false;
    if (!with_mtime) return true;
    char mtime[48];
    // Nanoseconds are padded to nine digits, so 5 ns is written ".000000005" and reads back as 5,
    // not as 500000000.
    std::snprintf(mtime, sizeof mtime, "%lld.%09ld", static_cast<long long>(status.st_mtim.tv_sec),
                  static_cast<long>(status.st_mtim.tv_nsec));
    return text.add("mtime", mtime);
}

FileAttributes read_file_attributes(const ExtensionWords &words) {
    FileAttributes attributes;
    long long value = 0;
    if (parse_number(word_value(words, "mode"), 8, 4, value) && value <= 07777) {
        attributes.has_mode = true;
        attributes.mode = static_cast<unsigned>(value);
    }
    const std::string_view mtime = word_value(words, "mtime");
    // An absent mtime is empty and has no dot, so it is skipped. "12." or ".5" fail because
    // parse_number refuses an empty part.
    const std::size_t dot = mtime.find('.');
    long long seconds = 0, nanoseconds = 0;
    // Eighteen digits of seconds stay within a 64-bit time_t.
    if (dot != std::string_view::npos && parse_number(mtime.substr(0, dot), 10, 18, seconds) &&
        parse_number(mtime.substr(dot + 1), 10, 9, nanoseconds)) {
        attributes.has_mtime = true;
        attributes.mtime.tv_sec = static_cast<time_t>(seconds);
        attributes.mtime.tv_nsec = static_cast<long>(nanoseconds);
    }
    return attributes;
}

} // namespace zem
