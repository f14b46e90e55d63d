// A request path after the path policy: the directory it is confined to and
// its place below it. Every open, create, stat, walk and removal of a
// request's path starts here, so none of them leaves the served directory:
// components are resolved one at a time beneath a descriptor of the base
// (corvel's os_open_beneath), and symbolic links are followed only while
// they stay beneath it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class ConfinedPath {
public:
    ConfinedPath() = default;
    // relative: the components below base joined with '/' ("" is the base).
    // follow_out lets links lead out of the base (zem_follow_symlinks).
    static ConfinedPath beneath(std::string base, std::string relative, bool follow_out);
    // A host path an administrator allowed (ZEM_FLAG_LOCAL_PATH): resolved
    // from the root (or the working directory) as the system resolves it.
    static ConfinedPath host(const std::string &path);

    // The path as reports name it: the base joined with the components.
    const std::string &shown() const { return shown_; }
    // True for a confined path that names the directory it is confined to.
    bool names_base() const { return !host_ && relative_.empty(); }
    // The same path one component deeper, or with its last n characters cut
    // (the plain file of a ".gzl" image).
    ConfinedPath child(const std::string &name) const;
    ConfinedPath without_suffix(size_t n) const;

    // Opens the path with open(2) flags (O_CLOEXEC added); -1 with errno
    // (EXDEV: it leads out of the base).
    int open(int flags, mode_t mode = 0) const;
    // Opens `inside` below the directory this path names, as a tree's
    // extraction reaches its entries: this path resolves as open() resolves
    // it, then each component of `inside` ('/'-separated; none empty, "."
    // or "..", else EINVAL) without following a link (ELOOP or ENOTDIR
    // then). open(2) flags, O_CLOEXEC and O_NOFOLLOW added; -1 with errno.
    int open_inside(const std::string &inside, int flags) const;
    // An O_PATH descriptor of the directory that holds the last component,
    // with that component's name in *name ("." when the path ends at a
    // directory); options are OS_BENEATH_MAKE_PARENTS and
    // OS_BENEATH_NOFOLLOW_LAST. Use it with the *at calls and O_NOFOLLOW.
    // -1 with errno.
    int open_parent(std::string *name, int options) const;
    // Free bytes on the volume of the nearest directory of the path that
    // exists (the base when none does).
    uint64_t free_space() const;

private:
    int open_base() const;

    std::string base_;
    std::string relative_;
    std::string shown_;
    int options_ = 0;
    bool host_ = false;
};

// Holds a file descriptor and closes it (-1 = none).
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};
