// The entries of an archive made on disk below one destination directory,
// all through descriptors: every path is resolved from the destination's
// descriptor one directory at a time, and no symbolic link is ever passed
// through, whatever is put in the way meanwhile. A file, link or empty
// directory of an entry's name is replaced; a non-empty directory is not.
// Permission bits and times are restored, owners are not.
//
// Each call answers with an empty text on success, else the reason.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "below.h"

namespace foldex {

// An entry's access and modification times as futimens takes them
// (UTIME_OMIT where the archive gives none).
using EntryTimes = struct timespec[2];

class DiskWriter {
public:
    explicit DiskWriter(UniqueFd root);

    // `relative` below is a member path without empty, "." or ".." components.
    std::string make_directory(const std::string &relative, mode_t mode, const EntryTimes &times);
    std::string make_symlink(const std::string &relative, const char *target, const EntryTimes &times);
    // A new regular file; `file` receives it open for writing.
    std::string create_file(const std::string &relative, mode_t mode, UniqueFd &file);
    // A second name for `target`, which check_link_target approved; when
    // `file` is given it receives the linked file open for writing.
    std::string make_hard_link(const std::string &relative, const std::string &target, UniqueFd *file);
    // Gives a written file its size (a sparse end), mode and times.
    std::string finish_file(int fd, int64_t size, mode_t mode, const EntryTimes &times);

    // Whether `target` may receive a hard link: an existing file of the
    // destination reached without passing a symbolic link, neither a
    // directory nor a FIFO, socket or device, and, when the link carries
    // data, a regular file with no other name (its data would reach them).
    std::string check_link_target(const std::string &target, bool carries_data);

    // Gives the directories made their modes and times, deepest first,
    // once nothing more is written into them. Also after a failure.
    std::string complete();

private:
    struct DirectoryFixup {
        std::string relative;
        mode_t mode;
        struct timespec times[2];
    };

    // The directory that holds `relative`, made with its missing parents
    // when `create` is set, and the last component's name.
    std::string parent_of(const std::string &relative, bool create, int &parent_fd, std::string &leaf);
    // Removes what is in the way of a new entry `leaf`: anything but a
    // non-empty directory.
    std::string clear_the_way(int parent_fd, const std::string &leaf);

    UniqueFd root_;
    // The directory of the last entry: members of one directory come one
    // after another, so one descriptor serves most of them.
    std::string parent_relative_;
    UniqueFd parent_;
    bool parent_known_ = false;
    std::vector<DirectoryFixup> fixups_;
};

}  // namespace foldex
