// The list of entries that a read-mode stream archives, taken once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace foldex {

// One file-system object below the root, as lstat saw it.
struct TreeEntry {
    std::string relative;  // path below the root, components joined with '/'
    mode_t mode = 0;       // file type and permission bits
    uint64_t size = 0;     // bytes of a regular file, else 0
    int64_t mtime = 0;
    long mtime_nsec = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string link_target;  // the text of a symbolic link
};

// A regular file that a stream leaves out, as its caller saw it.
struct Omission {
    std::string relative;  // path below the root, as TreeEntry names it
    uint64_t size = 0;
    int64_t mtime = 0;
    long mtime_nsec = 0;
};

// The path of an entry below root ("" gives root itself).
std::string join_path(const std::string &root, const std::string &relative);

// Lists the directories, regular files and symbolic links below the
// directory open at root_fd (recursively when recurse is set) without
// following links: every level is opened from its parent's descriptor with
// O_NOFOLLOW, so a directory replaced by a link meanwhile is refused, never
// walked. Parents come before their children and siblings in byte order of
// their names. Other kinds of files (FIFOs, sockets, devices) are left out
// and never opened, as are entries that vanish while they are listed.
// root names the root in error texts. On failure returns false with error
// naming the path and error_number set.
bool list_tree(int root_fd, const std::string &root, bool recurse, std::vector<TreeEntry> &entries,
               std::string &error, int &error_number);

// Takes the regular files that omissions name out of entries, each only
// while it has the size and modification time given there: a file that
// changed since its caller saw it stays in. Directories and links always
// stay, so that a tree keeps its shape.
void leave_out(std::vector<TreeEntry> &entries, const std::vector<Omission> &omissions);

}  // namespace foldex
