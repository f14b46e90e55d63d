/*
 * Opens paths below a root descriptor without following any symbolic link, and tells where an open
 * descriptor now sits in the file system. open_below first tries openat2 confined beneath the root
 * with links refused; only when that call is unavailable or refused does it walk the path itself,
 * one O_PATH directory at a time, and a UniqueFd closes each directory once the next is open.
 * path_of_descriptor reads the descriptor's /proc/self/fd entry.
 */
#include "below.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include "corvel_io.h"

namespace foldex {

// Closes the descriptor held so far, if any, before taking fd; reset() with no argument only
// closes.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        corvel::io().close(fd_);
    fd_ = fd;
}

int open_below(int root_fd, const std::string &relative, int flags) {
    // Both ways below need these flags: O_NOFOLLOW guards the last component, which the walk opens
    // with the caller's flags.
    flags |= O_CLOEXEC | O_NOFOLLOW;
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = corvel::io().openat2(root_fd, relative.c_str(), &how, sizeof how);
    // A result or a final refusal, such as ELOOP for a link, is returned as it is; only ENOSYS,
    // EPERM and EAGAIN fall back to the walk.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EAGAIN))
        return fd;
#endif
    // Without openat2: one directory at a time, none of them a link.
    UniqueFd directory;
    // For "a/b/c", a is opened in root_fd, then b in a (a is closed as b is taken), then c in b
    // with flags.
    int current = root_fd;
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        if (slash == std::string::npos)
            return corvel::io().openat(current, relative.c_str() + start, flags, 0);
        const std::string part = relative.substr(start, slash - start);
        const int next = corvel::io().openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        // errno stays as openat left it: ELOOP for a link component, ENOTDIR for a file.
        if (next < 0)
            return -1;
        directory.reset(next);
        current = next;
        start = slash + 1;
    }
}

std::string path_of_descriptor(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return std::string();
        // A length equal to the buffer may be cut short, so the buffer doubles (256, 512, ...) and
        // the read is repeated.
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            // A target that is not an absolute path, as shown for pipes or sockets, counts as
            // unknown.
            return buffer.empty() || buffer.front() != '/' ? std::string() : buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace foldex
