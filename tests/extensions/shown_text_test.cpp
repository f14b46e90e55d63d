// What every side shows of text from elsewhere: one line, nothing for the
// terminal, nothing that passes for other text.
#include "extensions/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zem::text::escaped;

TEST(ShownText, PrintableTextOfAnyScriptStays) {
    for (const std::string text : {"plain/path.txt", "写真/名前.jpg", "e\xcc\x81t\xc3\xa9", "emoji \xf0\x9f\x98\x80", ""})
        EXPECT_EQ(escaped(text), text);
}

TEST(ShownText, WhatCouldForgeALineOrTalkToTheTerminalIsWrittenOut) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"a\nb", "a\\nb"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"del\x7f", "del\\x7f"},
        // A backslash doubles, so "\n" written by the requester stays apart
        // from a newline.
        {"a\\nb", "a\\\\nb"},
        // C1 controls (CSI here), separators and the marks that reorder text.
        {"\xc2\x9b" "2J", "\\u009b2J"},
        {"line\xe2\x80\xa8sep", "line\\u2028sep"},
        {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
        {"\xe2\x81\xa6isolate", "\\u2066isolate"},
    };
    for (const auto &c : cases) EXPECT_EQ(escaped(c.text), c.shown) << c.shown;
}

TEST(ShownText, BytesThatAreNoUtf8AreWrittenOutOneByOne) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
        {"stray \x80", "stray \\x80"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe5\x86", "cut \\xe5\\x86"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
        // A lead byte whose sequence is cut by a newline: both are escaped.
        {"\xe5\n", "\\xe5\\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(escaped(c.text), c.shown) << c.shown;
}

// Whatever the bytes, the result is one line of printable UTF-8.
TEST(ShownText, EveryByteValueGivesOneLineOfValidUtf8) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string out = escaped(all + all);
    for (std::size_t i = 0; i < out.size();) {
        const auto length = zem::text::utf8_sequence_length(out, i);
        ASSERT_NE(length, 0u) << i;
        if (length == 1) {
            EXPECT_GE(static_cast<unsigned char>(out[i]), 0x20) << i;
        }
        EXPECT_NE(static_cast<unsigned char>(out[i]), 0x7f) << i;
        i += length;
    }
}

} // namespace
