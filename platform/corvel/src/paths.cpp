// Paths, existence, directory creation, sizes and free space.
#include "internal.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include "corvel_io.h"

namespace corvel {

std::string dir_name(std::string_view path)
{
    // Trailing separators are ignored before the last component is found: "/a/b/" gives "/a", "a"
    // gives ".", "///" gives "/" and "" gives ".".
    size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) {
        return path.empty() ? "." : "/";
    }
    size_t slash = path.rfind('/', end);
    if (slash == std::string_view::npos) {
        return ".";
    }
    // Runs of separators between the parent and the last component are dropped: "a//b" gives "a",
    // and "//x" gives "/" because only separators come before x.
    size_t parent_end = path.find_last_not_of('/', slash);
    if (parent_end == std::string_view::npos) {
        return "/";
    }
    return std::string(path.substr(0, parent_end + 1));
}

}  // namespace corvel

namespace {

bool is_directory(const char *path)
{
    struct stat info;
    // stat follows links, so a link to a directory counts as a directory.
    return corvel::io().stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates one level above the last; an existing directory counts as
// created, and anything else in its place means the path cannot go on.
bool make_level(const std::string &path)
{
    if (corvel::io().mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    int error = errno;
    // Success is judged by what is there rather than by the error, so a failing mkdir still counts
    // when the level already is a directory.
    if (is_directory(path.c_str())) {
        return true;
    }
    // EEXIST means something other than a directory is in the way, so it becomes ENOTDIR.
    errno = error == EEXIST ? ENOTDIR : error;
    return false;
}

os_status make_path_failure(int error)
{
    errno = error;
    // ENOENT gets its own status because status_of_errno is asked with missing_means_not_found
    // false.
    return error == ENOENT ? OS_STATUS_NOT_FOUND : corvel::status_of_errno(error, false);
}

// Creates every level that ends before a separator, then the whole path.
os_status make_missing_levels(const char *directory)
{
    std::string path(directory);
    // The search starts at 1 so a leading separator never asks for an empty level; "/a/b/c" makes
    // "/a", then "/a/b", and the mkdir after the loop makes "/a/b/c".
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        // Only the first separator of a run ends a level, so "a//b" tries "a" once and never "a/".
        if (path[pos - 1] == '/') {
            continue;
        }
        if (!make_level(path.substr(0, pos))) {
            return make_path_failure(errno);
        }
    }
    // With a trailing separator the loop has already made the whole path ("/a/b/" makes "/a/b"),
    // so this mkdir fails with EEXIST and the is_directory check turns that into success.
    if (corvel::io().mkdir(path.c_str(), 0777) == 0) {
        return OS_STATUS_SUCCESS;
    }
    int error = errno;
    if (is_directory(path.c_str())) {
        return OS_STATUS_SUCCESS;
    }
    return make_path_failure(error);
}

}  // namespace

extern "C" {

os_status os_get_tmp_dir(int /*kind*/, int /*flags*/, char *buffer, size_t size)
{
    const char *configured = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, and trailing separators are cut, so
    // "/var/tmp//" comes out as "/var/tmp".
    std::string_view directory =
        configured != nullptr && configured[0] != '\0' ? configured : "/tmp";
    size_t end = directory.find_last_not_of('/');
    // A TMPDIR of only separators is the root itself.
    directory = end == std::string_view::npos ? directory.substr(0, 1) : directory.substr(0, end + 1);
    return corvel::copy_out(directory, buffer, size);
}

int os_is_file_exist(const char *path)
{
    struct stat info;
    // stat follows links, so a dangling link reports as missing.
    return path != nullptr && corvel::io().stat(path, &info) == 0;
}

int os_is_dir_exist(const char *directory)
{
    return directory != nullptr && is_directory(directory);
}

os_status os_make_path(const char *directory)
{
    // An armed test failure is taken before any argument check, so it fires even for a null or
    // empty directory; an armed errno of 0 becomes EIO.
    if (auto error = corvel::take_make_path_failure()) {
        return make_path_failure(*error != 0 ? *error : EIO);
    }
    if (directory == nullptr) {
        return make_path_failure(EINVAL);
    }
    if (directory[0] == '\0') {
        return make_path_failure(ENOENT);
    }
    // An existing directory, or a link to one, succeeds without any mkdir.
    if (is_directory(directory)) {
        return OS_STATUS_SUCCESS;
    }
    try {
        return make_missing_levels(directory);
    } catch (const std::bad_alloc &) {
        return make_path_failure(ENOMEM);
    }
}

os_status os_get_dir_name(const char *path, char *buffer, size_t size)
{
    if (path == nullptr) {
        errno = EINVAL;
        return OS_STATUS_IO_ERROR;
    }
    try {
        return corvel::copy_out(corvel::dir_name(path), buffer, size);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return OS_STATUS_IO_ERROR;
    }
}

uint64_t os_get_free_disk_space(const char *directory)
{
    if (auto bytes = corvel::free_space_override()) {
        return *bytes;
    }
    if (directory == nullptr) {
        return 0;
    }
    try {
        // The loop climbs through dir_name until statvfs succeeds, so a path not yet created
        // reports the space of its nearest existing ancestor; "a/b" tries "a/b", then "a", then
        // ".".
        std::string path = directory[0] != '\0' ? directory : ".";
        for (;;) {
            struct statvfs volume;
            if (corvel::io().statvfs(path.c_str(), &volume) == 0) {
                uint64_t bytes = 0;
                // f_bavail counts the blocks free to unprivileged users in units of f_frsize; a
                // product past 64 bits saturates to UINT64_MAX rather than wrapping.
                if (__builtin_mul_overflow(static_cast<uint64_t>(volume.f_bavail),
                                           static_cast<uint64_t>(volume.f_frsize), &bytes)) {
                    return UINT64_MAX;
                }
                return bytes;
            }
            if (errno != ENOENT && errno != ENOTDIR) {
                return 0;
            }
            std::string parent = corvel::dir_name(path);
            // The dir_name of "/" or "." is the path itself, so the climb ends there with 0
            // instead of looping.
            if (parent == path) {
                return 0;
            }
            path = std::move(parent);
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

uint64_t os_get_file_size(const char *path)
{
    struct stat info;
    // A null path, a failing stat and a negative st_size all report OS_SIZE_UNKNOWN rather than
    // casting a negative size to a huge unsigned one.
    if (path == nullptr || corvel::io().stat(path, &info) != 0 || info.st_size < 0) {
        return OS_SIZE_UNKNOWN;
    }
    return static_cast<uint64_t>(info.st_size);
}

}  // extern "C"
