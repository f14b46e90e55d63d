#include "disk_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace foldex {
namespace {

std::string reason(const char *what, int error_number) {
    return std::string(what) + ": " + std::strerror(error_number);
}

// Why `name` in `parent_fd` could not be opened as a directory.
std::string not_a_directory(int parent_fd, const std::string &name, const std::string &shown) {
    struct stat st {};
    if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return "it would be written through symlink \"" + shown + "\"";
    return "\"" + shown + "\" is not a directory";
}

}  // namespace

DiskWriter::DiskWriter(UniqueFd root) : root_(std::move(root)) {}

std::string DiskWriter::parent_of(const std::string &relative, bool create, int &parent_fd, std::string &leaf) {
    const size_t slash = relative.rfind('/');
    leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (slash == std::string::npos) {
        parent_fd = root_.get();
        return {};
    }
    const std::string directory = relative.substr(0, slash);
    if (parent_known_ && directory == parent_relative_) {
        parent_fd = parent_.get();
        return {};
    }
    parent_known_ = false;
    // One component at a time: openat with O_NOFOLLOW and O_DIRECTORY
    // refuses a link, and a missing directory is made on the way.
    UniqueFd current;
    int at = root_.get();
    size_t start = 0;
    for (;;) {
        const size_t end = directory.find('/', start);
        const std::string part = directory.substr(start, end == std::string::npos ? end : end - start);
        int next = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST)
                return reason(("cannot create \"" + directory.substr(0, end) + "\"").c_str(), errno);
            next = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            const int error_number = errno;
            const std::string shown = directory.substr(0, end);
            if (error_number == ENOTDIR || error_number == ELOOP)
                return not_a_directory(at, part, shown);
            return reason(("cannot open \"" + shown + "\"").c_str(), error_number);
        }
        current.reset(next);
        at = next;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    parent_ = std::move(current);
    parent_relative_ = directory;
    parent_known_ = true;
    parent_fd = parent_.get();
    return {};
}

std::string DiskWriter::clear_the_way(int parent_fd, const std::string &leaf) {
    struct stat st {};
    if (fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::string() : reason("cannot look at what is there", errno);
    if (S_ISDIR(st.st_mode)) {
        if (unlinkat(parent_fd, leaf.c_str(), AT_REMOVEDIR) == 0)
            return {};
        return reason("a directory of that name is in the way", errno);
    }
    if (unlinkat(parent_fd, leaf.c_str(), 0) != 0)
        return reason("cannot replace what is there", errno);
    return {};
}

std::string DiskWriter::make_directory(const std::string &relative, mode_t mode, const EntryTimes &times) {
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(relative, true, parent_fd, leaf); !problem.empty())
        return problem;
    // Made open to its owner; the entry's own mode comes at the end, once
    // its members are in.
    if (mkdirat(parent_fd, leaf.c_str(), 0700) != 0) {
        const int error_number = errno;
        struct stat st {};
        if (error_number != EEXIST)
            return reason("cannot create the directory", error_number);
        if (fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return reason("cannot look at what is there", errno);
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(parent_fd, leaf.c_str(), 0) != 0)
                return reason("cannot replace what is there", errno);
            if (mkdirat(parent_fd, leaf.c_str(), 0700) != 0)
                return reason("cannot create the directory", errno);
        }
    }
    fixups_.push_back({relative, mode, {times[0], times[1]}});
    return {};
}

std::string DiskWriter::make_symlink(const std::string &relative, const char *target, const EntryTimes &times) {
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(relative, true, parent_fd, leaf); !problem.empty())
        return problem;
    if (symlinkat(target, parent_fd, leaf.c_str()) != 0) {
        if (errno != EEXIST)
            return reason("cannot create the symbolic link", errno);
        if (std::string problem = clear_the_way(parent_fd, leaf); !problem.empty())
            return problem;
        if (symlinkat(target, parent_fd, leaf.c_str()) != 0)
            return reason("cannot create the symbolic link", errno);
    }
    if (utimensat(parent_fd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return reason("cannot set the times", errno);
    return {};
}

std::string DiskWriter::create_file(const std::string &relative, mode_t mode, UniqueFd &file) {
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(relative, true, parent_fd, leaf); !problem.empty())
        return problem;
    // O_EXCL with O_NOFOLLOW: whatever holds the name (a link, a FIFO, a
    // second name of a file elsewhere) is replaced, never opened.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent_fd, leaf.c_str(), flags, mode & 0777);
    if (fd < 0 && errno == EEXIST) {
        if (std::string problem = clear_the_way(parent_fd, leaf); !problem.empty())
            return problem;
        fd = openat(parent_fd, leaf.c_str(), flags, mode & 0777);
    }
    if (fd < 0)
        return reason("cannot create the file", errno);
    file.reset(fd);
    return {};
}

std::string DiskWriter::make_hard_link(const std::string &relative, const std::string &target, UniqueFd *file) {
    int target_parent = -1;
    std::string target_leaf;
    if (std::string problem = parent_of(target, false, target_parent, target_leaf); !problem.empty())
        return problem;
    // The target's directory stays open while the link's is looked up.
    UniqueFd target_directory(fcntl(target_parent, F_DUPFD_CLOEXEC, 0));
    if (target_directory.get() < 0)
        return reason("cannot open the target's directory", errno);
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(relative, true, parent_fd, leaf); !problem.empty())
        return problem;
    if (linkat(target_directory.get(), target_leaf.c_str(), parent_fd, leaf.c_str(), 0) != 0) {
        if (errno != EEXIST)
            return reason("cannot create the hard link", errno);
        if (std::string problem = clear_the_way(parent_fd, leaf); !problem.empty())
            return problem;
        if (linkat(target_directory.get(), target_leaf.c_str(), parent_fd, leaf.c_str(), 0) != 0)
            return reason("cannot create the hard link", errno);
    }
    if (file != nullptr) {
        const int fd = openat(parent_fd, leaf.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return reason("cannot open the linked file", errno);
        file->reset(fd);
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return "the linked file is not a regular file";
    }
    return {};
}

std::string DiskWriter::finish_file(int fd, int64_t size, mode_t mode, const EntryTimes &times) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return reason("cannot look at the file", errno);
    // A sparse file may end in a hole that no data block reached.
    if (st.st_size < size && ftruncate(fd, size) != 0)
        return reason("cannot set the size", errno);
    // The umask may have taken bits away at the creation.
    if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)
        return reason("cannot set the permissions", errno);
    if (futimens(fd, times) != 0)
        return reason("cannot set the times", errno);
    return {};
}

std::string DiskWriter::check_link_target(const std::string &target, bool carries_data) {
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(target, false, parent_fd, leaf); !problem.empty()) {
        if (problem.find("symlink") != std::string::npos)
            return "the target lies behind a symbolic link";
        return "the target cannot be found: " + problem;
    }
    struct stat st {};
    if (fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return reason("the target cannot be found", errno);
    if (S_ISDIR(st.st_mode))
        return "the target is a directory";
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return "the target is a FIFO, a socket or a device";
    // A second name of a file elsewhere would carry the data out.
    if (carries_data && (!S_ISREG(st.st_mode) || st.st_nlink != 1))
        return "a link with data must name a regular file that has no other name";
    return {};
}

std::string DiskWriter::complete() {
    parent_.reset();
    parent_known_ = false;
    // Deepest first, so that a directory's times are set after its
    // subdirectories' fix-ups have touched it.
    std::sort(fixups_.begin(), fixups_.end(),
              [](const DirectoryFixup &a, const DirectoryFixup &b) { return a.relative > b.relative; });
    std::string first_problem;
    for (const DirectoryFixup &fixup : fixups_) {
        UniqueFd fd(open_below(root_.get(), fixup.relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
        std::string problem;
        if (fd.get() < 0)
            problem = reason("cannot open", errno);
        else if (fchmod(fd.get(), fixup.mode) != 0)
            problem = reason("cannot set the permissions", errno);
        else if (futimens(fd.get(), fixup.times) != 0)
            problem = reason("cannot set the times", errno);
        if (!problem.empty() && first_problem.empty())
            first_problem = "\"" + fixup.relative + "\": " + problem;
    }
    fixups_.clear();
    return first_problem;
}

}  // namespace foldex
