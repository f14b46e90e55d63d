// The reader takes net_dir from an untrusted peer: every text here is one a
// peer could send, and only well-formed, unambiguous words may come out.
#include "extensions/extension_words.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zem::ExtensionText;
using zem::ExtensionWord;
using zem::ExtensionWords;

struct LookupCase {
    const char *name;
    std::string text;
    const char *key;
    ExtensionWord::State state;
    const char *value; // when present
};

class WordLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(WordLookup, FindsOnlyWellFormedUnambiguousWords) {
    const LookupCase &c = GetParam();
    const ExtensionWord found = ExtensionWords(c.text.c_str()).find(c.key);
    EXPECT_EQ(found.state, c.state);
    if (c.state == ExtensionWord::present) EXPECT_EQ(found.value, c.value);
    else EXPECT_TRUE(found.value.empty());
}

const std::string kDigest = "digest=xxh3:0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Hostile, WordLookup,
    ::testing::Values(
        LookupCase{"alone", kDigest, "digest", ExtensionWord::present, "xxh3:0123456789abcdef0123456789abcdef"},
        LookupCase{"among_others", "prefix=xxh3:00 " + kDigest + " mode=644", "digest", ExtensionWord::present,
                   "xxh3:0123456789abcdef0123456789abcdef"},
        LookupCase{"second_of_three", "a=1 mode=644 b=2", "mode", ExtensionWord::present, "644"},
        LookupCase{"empty_text", "", "digest", ExtensionWord::absent, ""},
        // An original host echoes a path there: no key, nothing found.
        LookupCase{"host_path", "/srv/zem/data", "digest", ExtensionWord::absent, ""},
        LookupCase{"missing_equals", "digest", "digest", ExtensionWord::absent, ""},
        LookupCase{"key_as_prefix", "digests=x", "digest", ExtensionWord::absent, ""},
        LookupCase{"key_inside_value", "mode=digest=x", "digest", ExtensionWord::absent, ""},
        LookupCase{"upper_case_key", "DIGEST=x", "digest", ExtensionWord::absent, ""},
        LookupCase{"empty_value", "digest=", "digest", ExtensionWord::malformed, ""},
        LookupCase{"duplicate", kDigest + " " + kDigest, "digest", ExtensionWord::malformed, ""},
        LookupCase{"duplicate_differs", kDigest + " digest=sha256:00", "digest", ExtensionWord::malformed, ""},
        LookupCase{"control_character", "digest=ab\tcd", "digest", ExtensionWord::malformed, ""},
        LookupCase{"non_ascii", "digest=ab\xc3\xa9", "digest", ExtensionWord::malformed, ""},
        // Two spaces leave an empty piece, which is not a word; the words
        // around it still count.
        LookupCase{"double_space", "a=1  " + kDigest, "digest", ExtensionWord::present,
                   "xxh3:0123456789abcdef0123456789abcdef"},
        LookupCase{"trailing_space", kDigest + " ", "digest", ExtensionWord::present,
                   "xxh3:0123456789abcdef0123456789abcdef"},
        LookupCase{"at_the_limit", std::string(ZEM_EXTENSION_TEXT_MAX - 4, 'x') + " a=1", "a",
                   ExtensionWord::present, "1"},
        // A longer text is not extension text at all, even where it starts
        // with a word.
        LookupCase{"overlong", kDigest + " " + std::string(ZEM_EXTENSION_TEXT_MAX, 'x'), "digest",
                   ExtensionWord::absent, ""},
        LookupCase{"invalid_key_asked", "9a=1", "9a", ExtensionWord::absent, ""}),
    [](const ::testing::TestParamInfo<LookupCase> &param_info) { return std::string(param_info.param.name); });

TEST(WordLookup, NullTextHoldsNoWords) {
    EXPECT_EQ(ExtensionWords(static_cast<const char *>(nullptr)).find("digest").state, ExtensionWord::absent);
}

TEST(WordLookup, ReadsNoFurtherThanTheLimitOfAnUnterminatedText) {
    // A text without its terminator within the limit is refused without
    // reading past the limit (the buffer below has no terminator at all).
    char text[ZEM_EXTENSION_TEXT_MAX + 1];
    std::fill(std::begin(text), std::end(text), 'a');
    EXPECT_EQ(ExtensionWords(text).find("a").state, ExtensionWord::absent);
}

TEST(WordWriter, JoinsWordsWithSingleSpacesAndReadsBack) {
    ExtensionText words;
    EXPECT_TRUE(words.empty());
    ASSERT_TRUE(words.add("prefix", "xxh3:00ff"));
    ASSERT_TRUE(words.add("digest", "sha256:ab"));
    EXPECT_STREQ(words.c_str(), "prefix=xxh3:00ff digest=sha256:ab");
    EXPECT_EQ(words.size(), std::string(words.c_str()).size());
    const ExtensionWords read(words.c_str());
    EXPECT_EQ(read.find("prefix").value, "xxh3:00ff");
    EXPECT_EQ(read.find("digest").value, "sha256:ab");
    words.clear();
    EXPECT_STREQ(words.c_str(), "");
}

TEST(WordWriter, RefusesWhatTheReaderWouldNotTake) {
    ExtensionText words;
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"", "1"}, {"Key", "1"}, {"1key", "1"},
                                     {"a b", "1"}, {"a=b", "1"}, {"key", ""}, {"key", "a b"}, {"key", "a\nb"}})
        EXPECT_FALSE(words.add(key, value)) << key << "=" << value;
    EXPECT_TRUE(words.empty());
}

TEST(WordWriter, StopsAtTheLimitWithoutCuttingAWord) {
    ExtensionText words;
    const std::string value(ZEM_EXTENSION_TEXT_MAX - 2, 'v');
    ASSERT_TRUE(words.add("a", value)); // exactly the limit
    EXPECT_EQ(words.size(), static_cast<std::size_t>(ZEM_EXTENSION_TEXT_MAX));
    EXPECT_FALSE(words.add("b", "1"));
    EXPECT_EQ(words.size(), static_cast<std::size_t>(ZEM_EXTENSION_TEXT_MAX));
    EXPECT_EQ(ExtensionWords(words.c_str()).find("a").value, value);
}

} // namespace
