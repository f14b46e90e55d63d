// Resolution of paths beneath a base directory. The kernel does it in one
// call (openat2 with RESOLVE_BENEATH) where it can; a walk of one component
// at a time through O_PATH descriptors opened with O_NOFOLLOW does it where
// openat2 is missing or refuses, and for the one case openat2 never allows:
// an absolute symbolic link whose target lies inside the base.
#include "internal.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>
#include "corvel_io.h"

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
constexpr int kDirectoryPath = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool is_unavailable(int error)
{
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know
    // the call; EAGAIN: a rename raced with a ".." lookup.
    return error == ENOSYS || error == EPERM || error == EAGAIN;
}

int call_openat2(int dir_fd, const char *path, int flags, unsigned mode, uint64_t resolve)
{
#ifdef SYS_openat2
    if (!corvel::openat2_allowed()) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = resolve;
    return corvel::io().openat2(dir_fd, path, &how, sizeof how);
#else
    (void)dir_fd, (void)path, (void)flags, (void)mode, (void)resolve;
    errno = ENOSYS;
    return -1;
#endif
}

std::deque<std::string> components_of(std::string_view path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = slash + 1;
    }
    return parts;
}

// The text of a symbolic link, however long.
bool read_link_at(int dir_fd, const char *name, std::string *target)
{
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = corvel::io().readlinkat(dir_fd, name, buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            *target = std::move(buffer);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The path without trailing separators; "/" stays "/".
std::string trimmed(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return std::string(path);
}

// The rest of target below prefix ("" for prefix itself), or false when
// target does not lie there.
bool below(const std::string &prefix, const std::string &target, std::string *rest)
{
    if (prefix.empty()) {
        return false;
    }
    if (prefix == "/") {
        *rest = target.substr(1);
        return true;
    }
    if (target.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    if (target.size() == prefix.size()) {
        rest->clear();
        return true;
    }
    if (target[prefix.size()] != '/') {
        return false;
    }
    *rest = target.substr(prefix.size() + 1);
    return true;
}

// The component walk. The stack holds a descriptor of each directory from
// the base down to the current one, so that ".." goes back exactly where it
// came from and never above the base (unless links may lead out).
class Walk {
public:
    Walk(int base_fd, const char *base_path, int options)
        : base_fd_(base_fd), base_path_(base_path != nullptr ? trimmed(base_path) : std::string()),
          options_(options)
    {
    }
    ~Walk()
    {
        for (int fd : stack_) {
            corvel::io().close(fd);
        }
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    // The descriptor of the directory that holds the last component, whose
    // name goes into *name; -1 with errno set.
    int run(std::string_view path, std::string *name)
    {
        int start = corvel::io().openat(base_fd_, ".", kDirectoryPath, 0);
        if (start < 0) {
            return -1;
        }
        stack_.push_back(start);
        std::deque<std::string> todo = components_of(path);
        int links = 0;
        *name = ".";
        while (!todo.empty()) {
            std::string part = std::move(todo.front());
            todo.pop_front();
            if (part == "..") {
                if (!step_up()) {
                    return -1;
                }
                *name = ".";
                continue;
            }
            const bool last = todo.empty();
            if (last && (options_ & OS_BENEATH_NOFOLLOW_LAST) != 0) {
                *name = part;
                break;
            }
            struct stat info;
            int child = -1;
            if (last) {
                if (corvel::io().fstatat(top(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) {
                    // Missing or not a link: the caller opens or creates it.
                    *name = part;
                    break;
                }
            } else {
                child = open_parent_level(part, &info);
                if (child < 0) {
                    return -1;
                }
            }
            if (S_ISLNK(info.st_mode)) {
                if (child >= 0) {
                    corvel::io().close(child);
                }
                if (++links > kMaxLinks) {
                    errno = ELOOP;
                    return -1;
                }
                if (!splice_link(part, &todo)) {
                    return -1;
                }
                *name = ".";
                continue;
            }
            if (!S_ISDIR(info.st_mode)) {
                corvel::io().close(child);
                errno = ENOTDIR;
                return -1;
            }
            stack_.push_back(child);
            *name = ".";
        }
        int result = stack_.back();
        stack_.pop_back();
        return result;
    }

private:
    int top() const { return stack_.back(); }
    bool may_leave() const { return (options_ & OS_BENEATH_FOLLOW_OUT) != 0; }

    // Opens a directory level on the way down (creating it when asked);
    // fills *info with what it is. -1 with errno set.
    int open_parent_level(const std::string &part, struct stat *info)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            int fd = corvel::io().openat(top(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
            if (fd >= 0) {
                if (corvel::io().fstat(fd, info) != 0) {
                    int error = errno;
                    corvel::io().close(fd);
                    errno = error;
                    return -1;
                }
                return fd;
            }
            if (errno != ENOENT || (options_ & OS_BENEATH_MAKE_PARENTS) == 0 || attempt > 0) {
                return -1;
            }
            if (auto failure = corvel::take_make_path_failure()) {
                errno = *failure != 0 ? *failure : EIO;
                return -1;
            }
            // mkdirat never follows a link in the last place: one swapped in
            // meanwhile makes it fail with EEXIST, and the open above finds it.
            if (corvel::io().mkdirat(top(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                return -1;
            }
        }
        errno = ENOENT;
        return -1;
    }

    bool step_up()
    {
        if (stack_.size() > 1) {
            corvel::io().close(stack_.back());
            stack_.pop_back();
            return true;
        }
        if (!may_leave()) {
            errno = EXDEV;
            return false;
        }
        int parent = corvel::io().openat(top(), "..", kDirectoryPath, 0);
        if (parent < 0) {
            return false;
        }
        corvel::io().close(stack_.back());
        stack_.back() = parent;
        return true;
    }

    // Puts the target of the link `part` (in the current directory) in
    // front of what is left to resolve.
    bool splice_link(const std::string &part, std::deque<std::string> *todo)
    {
        std::string target;
        if (!read_link_at(top(), part.c_str(), &target)) {
            return false;
        }
        if (target.empty()) {
            errno = ENOENT;
            return false;
        }
        if (target.front() == '/') {
            std::string rest;
            if (!inside_base(target, &rest)) {
                if (!may_leave()) {
                    errno = EXDEV;
                    return false;
                }
                return restart_at_root(target, todo);
            }
            reset_to_base();
            target = rest;
        }
        std::deque<std::string> spliced = components_of(target);
        todo->insert(todo->begin(), spliced.begin(), spliced.end());
        return true;
    }

    // Whether an absolute target names the base or something below it,
    // by the base's real path or by the path the caller gave for it.
    bool inside_base(const std::string &target, std::string *rest)
    {
        if (!real_known_) {
            real_known_ = true;
            std::string link = "/proc/self/fd/" + std::to_string(base_fd_);
            std::string real;
            if (read_link_at(AT_FDCWD, link.c_str(), &real) && !real.empty() && real.front() == '/') {
                base_real_ = trimmed(real);
            }
        }
        std::string normal = trimmed(target);
        return below(base_real_, normal, rest) || below(base_path_, normal, rest);
    }

    void reset_to_base()
    {
        while (stack_.size() > 1) {
            corvel::io().close(stack_.back());
            stack_.pop_back();
        }
    }

    bool restart_at_root(const std::string &target, std::deque<std::string> *todo)
    {
        int root = corvel::io().open("/", kDirectoryPath, 0);
        if (root < 0) {
            return false;
        }
        for (int fd : stack_) {
            corvel::io().close(fd);
        }
        stack_.assign(1, root);
        std::deque<std::string> spliced = components_of(target);
        todo->insert(todo->begin(), spliced.begin(), spliced.end());
        return true;
    }

    int base_fd_;
    std::string base_path_;
    int options_;
    std::vector<int> stack_;
    bool real_known_ = false;
    std::string base_real_;
};

// The parent part and the last component of a path, when the path is plain
// enough for the kernel's one-call resolution (no ".." anywhere).
bool split_last(std::string_view path, std::string *parent, std::string *last)
{
    std::deque<std::string> parts = components_of(path);
    if (parts.empty()) {
        return false;
    }
    for (const std::string &part : parts) {
        if (part == "..") {
            return false;
        }
    }
    *last = parts.back();
    parts.pop_back();
    parent->clear();
    for (const std::string &part : parts) {
        if (!parent->empty()) {
            *parent += '/';
        }
        *parent += part;
    }
    return true;
}

uint64_t resolve_flags(int options)
{
    return (options & OS_BENEATH_FOLLOW_OUT) != 0 ? 0 : RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
}

// One call for the parent, one look at the last component. -2 when the walk
// has to do it; -1 with errno for a failure the walk would meet as well.
int resolve_fast(int base_fd, std::string_view path, int options, std::string *name)
{
    std::string parent;
    std::string last;
    if (!split_last(path, &parent, &last)) {
        return -2;
    }
    const char *where = parent.empty() ? "." : parent.c_str();
    int dir = (options & OS_BENEATH_FOLLOW_OUT) != 0 ? corvel::io().openat(base_fd, where, kDirectoryPath, 0)
                                                      : call_openat2(base_fd, where, kDirectoryPath, 0,
                                                                     resolve_flags(options));
    if (dir < 0) {
        int error = errno;
        if (error == EXDEV || is_unavailable(error) ||
            (error == ENOENT && (options & OS_BENEATH_MAKE_PARENTS) != 0)) {
            return -2;
        }
        // ENOTDIR and ELOOP on the way may hide a link the walk can still
        // take (an absolute one inside the base).
        if (error == ENOTDIR || error == ELOOP) {
            return -2;
        }
        errno = error;
        return -1;
    }
    if ((options & OS_BENEATH_NOFOLLOW_LAST) == 0) {
        struct stat info;
        if (corvel::io().fstatat(dir, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            corvel::io().close(dir);
            return -2;
        }
    }
    *name = std::move(last);
    return dir;
}

}  // namespace

extern "C" {

int os_resolve_beneath(int base_fd, const char *base_path, const char *path, int options, char *name,
                       size_t name_size)
{
    if (path == nullptr || name == nullptr || name_size == 0) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::string last;
        int dir = resolve_fast(base_fd, path, options, &last);
        if (dir == -2) {
            Walk walk(base_fd, base_path, options);
            dir = walk.run(path, &last);
        }
        if (dir < 0) {
            return -1;
        }
        if (last.size() >= name_size) {
            corvel::io().close(dir);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(name, last.c_str(), last.size() + 1);
        return dir;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int os_open_beneath(int base_fd, const char *base_path, const char *path, int flags, unsigned mode,
                    int options)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int last_flags = (options & OS_BENEATH_NOFOLLOW_LAST) != 0 ? O_NOFOLLOW : 0;
    // Leading separators name the base here, not the root.
    const char *where = path;
    while (*where == '/') {
        ++where;
    }
    if (*where == '\0') {
        where = ".";
    }
    int fd = (options & OS_BENEATH_FOLLOW_OUT) != 0
                 ? corvel::io().openat(base_fd, where, flags | last_flags | O_CLOEXEC, mode)
                 : call_openat2(base_fd, where, flags | last_flags, mode, resolve_flags(options));
    if (fd >= 0) {
        return fd;
    }
    int error = errno;
    if (error != EXDEV && !is_unavailable(error) && error != ELOOP && error != ENOTDIR &&
        !(error == ENOENT && (options & OS_BENEATH_MAKE_PARENTS) != 0)) {
        return -1;
    }
    try {
        std::string last;
        Walk walk(base_fd, base_path, options);
        int dir = walk.run(path, &last);
        if (dir < 0) {
            return -1;
        }
        // The last component is not a link (or a link the caller wants as
        // itself): one swapped in since fails here with ELOOP.
        fd = corvel::io().openat(dir, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        error = errno;
        corvel::io().close(dir);
        errno = error;
        return fd;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

uint64_t os_get_free_disk_space_at(int fd)
{
    if (auto bytes = corvel::free_space_override()) {
        return *bytes;
    }
    struct statvfs volume;
    if (::fstatvfs(fd, &volume) != 0) {
        return 0;
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(volume.f_bavail), static_cast<uint64_t>(volume.f_frsize),
                               &bytes)) {
        return UINT64_MAX;
    }
    return bytes;
}

os_status os_status_from_errno(int error)
{
    return corvel::status_of_errno(error, true);
}

}  // extern "C"
