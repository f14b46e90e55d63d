// The attribute words of a file (ZEM_FLAG_ATTRIBUTES in
// wire/zem_request_data.h): `mode=OCTAL`, its permission bits, and
// `mtime=SECONDS.NANOSECONDS`, its modification time. Both sides write them
// with add_file_attributes and read them with read_file_attributes, so
// that they are spelled and checked in one place.
#pragma once

#include <sys/stat.h>

#include <ctime>

#include "extensions/extension_words.h"

namespace zem {

// What a peer said of a file. A value that is malformed or out of range
// counts as not given.
struct FileAttributes {
    bool has_mode = false;
    unsigned mode = 0; // at most 07777
    bool has_mtime = false;
    struct timespec mtime {};
};

// Adds `mode=` with the 0777 bits of `status`, and with `with_mtime` also
// `mtime=`. False when a word does not fit (what fitted stays).
bool add_file_attributes(ExtensionText &text, const struct stat &status, bool with_mtime = true);

// Reads `mode=` (1 to 4 octal digits) and `mtime=` (decimal seconds, a dot
// and 1 to 9 digits of nanoseconds) from received words.
FileAttributes read_file_attributes(const ExtensionWords &words);

} // namespace zem
