// A file's attribute words come from an untrusted peer on both sides (a
// store's first chunk at the host, a retrieve's or a measurement's reply
// at the requester): only exact values are taken, anything else counts as
// not given.
#include "extensions/file_attributes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zem::ExtensionText;
using zem::ExtensionWords;
using zem::FileAttributes;
using zem::read_file_attributes;

TEST(FileAttributes, WhatOneSideWritesTheOtherReadsBack) {
    struct stat status {};
    status.st_mode = S_IFREG | 04755; // the set-user-ID bit does not travel
    status.st_mtim = {1700000000, 7};
    ExtensionText text;
    ASSERT_TRUE(zem::add_file_attributes(text, status));
    EXPECT_STREQ(text.c_str(), "mode=0755 mtime=1700000000.000000007");
    const FileAttributes read = read_file_attributes(ExtensionWords(text.c_str()));
    EXPECT_TRUE(read.has_mode && read.has_mtime);
    EXPECT_EQ(read.mode, 0755u);
    EXPECT_EQ(read.mtime.tv_sec, 1700000000);
    EXPECT_EQ(read.mtime.tv_nsec, 7);

    ExtensionText mode_only;
    ASSERT_TRUE(zem::add_file_attributes(mode_only, status, false));
    EXPECT_STREQ(mode_only.c_str(), "mode=0755");
}

TEST(FileAttributes, MalformedValuesCountAsNotGiven) {
    struct Case {
        std::string text;
        bool has_mode;
        unsigned mode;
        bool has_mtime;
    };
    const Case cases[] = {
        {"mode=644 mtime=1.5", true, 0644, true},
        {"mode=7777", true, 07777, false},
        {"mode=17777", false, 0, false},       // beyond the permission bits
        {"mode=0648", false, 0, false},        // not octal
        {"mode=-644", false, 0, false},
        {"mode=12345", false, 0, false},       // five digits
        {"mode=644 mode=600", false, 0, false}, // two answers to one question
        {"mtime=1", false, 0, false},          // no fraction
        {"mtime=.5", false, 0, false},
        {"mtime=1.", false, 0, false},
        {"mtime=1.1234567890", false, 0, false}, // more than nanoseconds
        {"mtime=-1.0", false, 0, false},
        {"mtime=1234567890123456789.0", false, 0, false}, // beyond 18 digits of seconds
        {"mtime=1.0x", false, 0, false},
        {"/srv/zem", false, 0, false}, // what a host of the original protocol sends
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const FileAttributes read = read_file_attributes(ExtensionWords(c.text.c_str()));
        EXPECT_EQ(read.has_mode, c.has_mode);
        EXPECT_EQ(read.mode, c.mode);
        EXPECT_EQ(read.has_mtime, c.has_mtime);
    }
}

} // namespace
