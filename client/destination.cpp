/*
 * Decides where a retrieve writes on this machine. local_target sorts the path given on the
 * command line into "-", a trailing slash, an existing folder or the path itself, then hands the
 * final path to file_at or tree_at, which stat it and fill a LocalTarget. make_named_folder
 * creates a slash-ended folder before anything is placed in it. local_folder_for_many applies the
 * same folder rules when several sources share one destination. The path helpers below only work
 * on strings and never touch the file system.
 */
#include "client/destination.h"

#include "client/causes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace zem {
namespace {

// Makes the last level of a folder that a trailing slash named.
Result make_named_folder(const std::string &folder) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as the folder.
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Result::error(ErrorKind::usage, shown(folder) + "/ is not a folder");
    }
    // Only a missing path is made, and only its last level: mkdir fails with ENOENT when the
    // parent is missing too. Any other stat error, or the mkdir error, is reported with errno.
    if (errno != ENOENT || ::mkdir(folder.c_str(), 0777) != 0)
        return local_failure(errno, "cannot make the folder " + shown(folder), false);
    return {};
}

// The descriptor of this process that a path names through the system's
// links (/dev/stdout, /dev/fd/N, /proc/self/fd/N), or -1.
int named_descriptor(std::string path) {
    // At most eight links are followed, so a cycle of links ends with -1 instead of looping.
    for (int depth = 0; depth < 8; ++depth) {
        if (path == "/dev/stdin") return 0;
        if (path == "/dev/stdout") return 1;
        if (path == "/dev/stderr") return 2;
        // The third prefix carries this process's id, e.g. "/proc/42/fd/3" gives 3 when the id is
        // 42.
        const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/" + std::to_string(::getpid()) + "/fd/"};
        for (const std::string &prefix : prefixes) {
            if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) continue;
            const std::string number = path.substr(prefix.size());
            // A bare prefix such as "/dev/fd/" was skipped above. More than nine digits is
            // refused, so stoi never overflows: nine digits stay below 1000000000.
            if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) return -1;
            return std::stoi(number);
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        // A path that is not a link, such as a regular file, ends the search here.
        if (n <= 0) return -1;
        target[n] = '\0';
        const std::string next = target;
        path = next.front() == '/' ? next : join_path(path.substr(0, path.find_last_of('/') + 1), next);
    }
    return -1;
}

// A path that exists or not, as a file target: what it is decides how it
// is written.
Result file_at(const std::string &path, LocalTarget &out) {
    struct stat st {};
    // The target starts as a file at the path itself; each branch below changes only what differs.
    out = LocalTarget{LocalTarget::file, path, false};
    // An open descriptor is written where it stands, as cat would; a link
    // to it is not followed to the file behind it.
    if (const int fd = named_descriptor(path); fd >= 0) {
        out.kind = LocalTarget::stream;
        out.descriptor = fd;
        return {};
    }
    // lstat, not stat, so a link is handled on its own below; a missing path is simply a new file.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return local_failure(errno, "cannot use " + shown(path), false);
    }
    if (S_ISLNK(st.st_mode)) {
        // Written through: the file it names is replaced, never the link.
        if (::stat(path.c_str(), &st) != 0)
            return Result::error(ErrorKind::failed, shown(path) +
                                                        " is a symbolic link to nothing; zem writes through links "
                                                        "and does not replace them");
        if (S_ISREG(st.st_mode)) {
            // The link is replaced by the real path of the file behind it, so the final rename
            // replaces that file; realpath's string is freed once copied.
            char *real = ::realpath(path.c_str(), nullptr);
            if (!real) return local_failure(errno, "cannot follow the link " + shown(path), false);
            out.path = real;
            std::free(real);
            return {};
        }
    }
    // A link to a folder, FIFO or device falls through with the followed stat and is judged by
    // what it points to.
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode))
        return Result::error(ErrorKind::usage, shown(path) + " is a folder: a file cannot replace it");
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // descriptor stays -1, so the stream is opened by its path.
        out.kind = LocalTarget::stream;
        return {};
    }
    return Result::error(ErrorKind::usage, shown(path) +
                                               " is a block device or socket: zem writes to files, FIFOs and "
                                               "character devices only");
}

// A tree target: a missing path becomes the tree, an existing folder
// receives the entries.
Result tree_at(const std::string &path, LocalTarget &out) {
    out = LocalTarget{LocalTarget::tree, path, false};
    struct stat st {};
    // stat follows links, so a link to a folder receives the entries as an existing folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return Result::error(ErrorKind::usage, shown(path) + " exists and is not a folder");
        out.existing = true;
        return {};
    }
    if (errno == ENOENT) {
        // A link to nothing is not made a folder.
        if (::lstat(path.c_str(), &st) == 0)
            return Result::error(ErrorKind::failed, shown(path) + " is a symbolic link to nothing");
        return {};
    }
    return local_failure(errno, "cannot use " + shown(path), false);
}

// Inside an existing folder, under the remote's name.
Result inside(const std::string &folder, const std::string &name, bool tree, LocalTarget &out) {
    // "." and ".." cannot name a new entry, and "" is what last_component gives for "/".
    if (name.empty() || name == "." || name == "..")
        return Result::error(ErrorKind::usage, "the remote path has no name to use inside " + shown(folder) +
                                                   ": give the local name in full");
    const std::string path = join_path(folder, name);
    return tree ? tree_at(path, out) : file_at(path, out);
}

} // namespace

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string last_component(const std::string &path) {
    const std::string p = without_trailing_slashes(path);
    // e.g. "a/b/" gives "b", "b" gives "b", and "/" gives "".
    if (p == "/") return "";
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool names_folder(const std::string &path) { return !path.empty() && path.back() == '/'; }

std::string join_path(const std::string &folder, const std::string &name) {
    const std::string base = without_trailing_slashes(folder);
    // Joining avoids a doubled slash: ("/", "x") gives "/x" and ("a/", "x") gives "a/x".
    return base == "/" ? "/" + name : base + "/" + name;
}

Result local_target(const std::string &local, const std::string &name, bool tree, LocalTarget &out) {
    if (local.empty()) return Result::error(ErrorKind::usage, "the local path is empty");
    if (local == "-") {
        if (tree) return Result::error(ErrorKind::usage, "a tree cannot be written to standard output");
        out = LocalTarget{LocalTarget::stream, "-", false, 1};
        return {};
    }
    const std::string base = without_trailing_slashes(local);
    // A trailing slash always means a folder: it is made when missing, and the target is inside it
    // under the remote's name.
    if (names_folder(local)) {
        if (Result made = make_named_folder(base); !made) return made;
        return inside(base, name, tree, out);
    }
    struct stat st {};
    // Without a slash, an existing folder still receives the entry: retrieving "/r/a.txt" into
    // "out" writes "out/a.txt" when out is a folder, else out itself.
    if (::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return inside(base, name, tree, out);
    return tree ? tree_at(base, out) : file_at(base, out);
}

Result local_folder_for_many(const std::string &local) {
    // Only the destination is checked here: it must already be a folder or end with "/" so it can
    // be made.
    if (local == "-") return Result::error(ErrorKind::usage, "several sources cannot go to standard output");
    const std::string base = without_trailing_slashes(local);
    if (names_folder(local)) return make_named_folder(base);
    struct stat st {};
    if (::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Result::error(ErrorKind::usage, shown(local) + " is not a folder: several sources go into a folder "
                                                          "(end it with / to have it made)");
}

} // namespace zem
