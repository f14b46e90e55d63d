// The regular files of a local tree, as a resumed tree store (put -r
// --resume) compares them with the host's copies: listed once, and hashed
// only when the host's copy could be the same.
#pragma once

#include "extensions/digest.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zem {

// A regular file below a tree's root, as lstat saw it when listed.
struct LocalTreeFile {
    std::string relative; // below the root, components joined with '/', as the tree stream names it
    std::uint64_t size = 0;
    unsigned mode = 0; // permission bits
    struct timespec mtime {};
};

// The regular files below `root`, without following links (a link is never
// a file here, nor a way into a folder). A folder that cannot be read adds
// none of its files: they are then all sent, and the store says why it
// cannot read them.
std::vector<LocalTreeFile> list_tree_files(const std::string &root);

// The digest of the file `file` describes below `root`, or empty when it
// cannot be read or is no longer as listed (its size, mode or time changed
// before or while it was hashed): such a file is sent.
DigestText hash_tree_file(const std::string &root, const LocalTreeFile &file, DigestAlgorithm algorithm);

} // namespace zem
