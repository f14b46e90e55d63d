// Opening the entries of a tree below its root descriptor without ever
// following a symbolic link: the entries of a listing are real files and
// directories, and one replaced by a link meanwhile is refused, not followed.
#pragma once

#include <string>

namespace foldex {

// An owned file descriptor (-1 = none).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens relative ("a/b/c", no "." or ".." components) below root_fd with
// flags (O_CLOEXEC and O_NOFOLLOW added); no component may be a symbolic
// link (ELOOP or ENOTDIR then). -1 with errno set.
int open_below(int root_fd, const std::string &relative, int flags);

// The path the system shows for an open descriptor (its place in the file
// system now), or "" when it cannot tell.
std::string path_of_descriptor(int fd);

}  // namespace foldex
