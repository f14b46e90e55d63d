/*
 * Builds paths from a base directory and a relative part, then opens them in two steps: first the
 * base as an O_PATH directory descriptor, then the relative part resolved beneath it by
 * os_open_beneath or os_resolve_beneath. beneath and host only fill base_, relative_, the shown
 * text and the option flags. child and without_suffix copy a path and edit relative_ and shown_
 * together. ScopedFd closes each temporary descriptor when it leaves scope.
 */
#include "frame/confined_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "corvel.h"
#include "corvel_io.h"

ScopedFd::~ScopedFd()
{
    if (fd_ >= 0) corvel::io().close(fd_);
}

ConfinedPath ConfinedPath::beneath(std::string base, std::string relative, bool follow_out)
{
    ConfinedPath path;
    path.base_ = std::move(base);
    path.relative_ = std::move(relative);
    // Trailing slashes are cut only for the shown text. Base "/srv/" with "a/b" shows as
    // "/srv/a/b", and base "/" shows as "/a/b" rather than "//a/b".
    std::string trimmed = path.base_;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (path.relative_.empty()) path.shown_ = path.base_;
    else path.shown_ = (trimmed == "/" ? "" : trimmed) + '/' + path.relative_;
    path.options_ = follow_out ? OS_BENEATH_FOLLOW_OUT : 0;
    return path;
}

ConfinedPath ConfinedPath::host(const std::string &text)
{
    ConfinedPath path;
    path.host_ = true;
    path.shown_ = text;
    path.options_ = OS_BENEATH_FOLLOW_OUT;
    if (!text.empty() && text.front() == '/') {
        // Leading slashes are stripped so the rest resolves beneath "/": "//etc/x" gives relative
        // "etc/x", and "/" alone gives an empty relative.
        const size_t first = text.find_first_not_of('/');
        path.base_ = "/";
        path.relative_ = first == std::string::npos ? std::string() : text.substr(first);
    } else {
        path.base_ = ".";
        path.relative_ = text;
    }
    return path;
}

ConfinedPath ConfinedPath::child(const std::string &name) const
{
    ConfinedPath path = *this;
    path.relative_ = relative_.empty() ? name : relative_ + '/' + name;
    // A separator is added only when shown_ does not already end with one.
    path.shown_ = shown_ + (shown_.empty() || shown_.back() == '/' ? "" : "/") + name;
    return path;
}

ConfinedPath ConfinedPath::without_suffix(size_t n) const
{
    ConfinedPath path = *this;
    // The same count is cut from both strings, stopping at empty: cutting 4 from "a/f.gzl" leaves
    // "a/f".
    path.relative_.resize(relative_.size() > n ? relative_.size() - n : 0);
    path.shown_.resize(shown_.size() > n ? shown_.size() - n : 0);
    return path;
}

int ConfinedPath::open_base() const
{
    // A default-constructed path has no base, so open and open_parent fail with ENOENT.
    if (base_.empty()) {
        errno = ENOENT;
        return -1;
    }
    return corvel::io().open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

int ConfinedPath::open(int flags, mode_t mode) const
{
    const ScopedFd base(open_base());
    if (base.get() < 0) return -1;
    return os_open_beneath(base.get(), base_.c_str(), relative_.c_str(), flags, mode, options_);
}

int ConfinedPath::open_inside(const std::string &inside, int flags) const
{
    // Every component is a plain name, whatever lies on the disk.
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t slash = inside.find('/', start);
        // With npos the substr takes the rest. "a//b" and a leading or trailing '/' produce an
        // empty component, which is refused.
        parts.push_back(inside.substr(start, slash == std::string::npos ? slash : slash - start));
        if (parts.back().empty() || parts.back() == "." || parts.back() == "..") {
            errno = EINVAL;
            return -1;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Each step opens the next component relative to the previous descriptor and then closes the
    // previous one. errno is saved around the close so the caller sees the openat failure. Only
    // the last component gets the caller's flags.
    int current = open(O_PATH | O_DIRECTORY);
    for (size_t i = 0; current >= 0; ++i) {
        const bool last = i + 1 == parts.size();
        const int next = corvel::io().openat(current, parts[i].c_str(),
                                  last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        const int error = errno;
        corvel::io().close(current);
        errno = error;
        if (last) return next;
        current = next;
    }
    // Reached when the path itself or an intermediate component fails to open.
    return -1;
}

int ConfinedPath::open_parent(std::string *name, int options) const
{
    const ScopedFd base(open_base());
    if (base.get() < 0) return -1;
    // The buffer is never smaller than relative_ plus two bytes, and never under 256.
    std::vector<char> buffer(relative_.size() + 2 > 256 ? relative_.size() + 2 : 256);
    const int dir = os_resolve_beneath(base.get(), base_.c_str(), relative_.c_str(), options_ | options,
                                       buffer.data(), buffer.size());
    if (dir >= 0) *name = buffer.data();
    return dir;
}

uint64_t ConfinedPath::free_space() const
{
    // The deepest directory on the way that exists: one component up at a
    // time, down to the base itself.
    ConfinedPath probe = *this;
    for (;;) {
        const ScopedFd dir(probe.open(O_PATH | O_DIRECTORY));
        if (dir.get() >= 0) return os_get_free_disk_space_at(dir.get());
        // When even the base cannot be opened, -1 is passed in place of a descriptor.
        if (probe.relative_.empty()) return os_get_free_disk_space_at(-1);
        const size_t slash = probe.relative_.rfind('/');
        // For "a/b/c" the probes go "a/b", then "a", then "" (the base).
        probe.relative_.resize(slash == std::string::npos ? 0 : slash);
    }
}
