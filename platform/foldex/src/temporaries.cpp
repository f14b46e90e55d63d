#include "temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "below.h"
#include "corvel_io.h"

namespace foldex {
namespace {

constexpr size_t kMarkLength = sizeof kTemporaryMark - 1;
constexpr size_t kSuffixLength = 6;
constexpr char kSuffixAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_suffix_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The names of the directory open at dir_fd that have a temporary's form.
// An unreadable directory gives none.
std::vector<std::string> temporary_names_in(int dir_fd) {
    std::vector<std::string> names;
    const int listing_fd = corvel::io().openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listing_fd < 0)
        return names;
    DIR *listing = corvel::io().fdopendir(listing_fd);
    if (listing == nullptr) {
        corvel::io().close(listing_fd);
        return names;
    }
    while (const dirent *entry = corvel::io().readdir(listing)) {
        if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) && is_temporary_name(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    corvel::io().closedir(listing);
    return names;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A dead temporary is a regular file with no other name: a second name is
// a hard link that an extraction made to a file already in place, which
// nobody locks; removing it would free nothing while that file has its
// name, and would break a live extraction between its link and rename.
bool could_be_dead(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Removes `name` in dir_fd when it is a dead temporary file.
void remove_if_dead(int dir_fd, const std::string &name) {
    struct stat listed {};
    if (corvel::io().fstatat(dir_fd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 || !could_be_dead(listed))
        return;
    // Opened only once it was seen to be a regular file, and without
    // following a link or waiting on a FIFO swapped in since.
    UniqueFd file(corvel::io().openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (file.get() < 0)
        return;
    // Held by its writer: live.
    if (corvel::io().flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    // With the lock held, the name must still be this file: one swapped
    // in since it was looked at is not the one whose lock was free.
    struct stat locked {};
    struct stat named {};
    if (corvel::io().fstat(file.get(), &locked) != 0 || !could_be_dead(locked) || !same_file(locked, listed) ||
        corvel::io().fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, locked))
        return;
    corvel::io().unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

std::string temporary_name(const std::string &leaf, std::mt19937_64 &random) {
    std::string name;
    if (1 + leaf.size() + kMarkLength + kSuffixLength <= NAME_MAX)
        name = "." + leaf;
    name += kTemporaryMark;
    uint64_t bits = random();
    for (size_t i = 0; i < kSuffixLength; ++i) {
        name += kSuffixAlphabet[bits % (sizeof kSuffixAlphabet - 1)];
        bits /= sizeof kSuffixAlphabet - 1;
    }
    return name;
}

bool is_temporary_name(const std::string &name) {
    // The mark starts with a dot, so ".zem-tree-XXXXXX" starts with one too.
    if (name.size() < kMarkLength + kSuffixLength || name[0] != '.')
        return false;
    const size_t mark_at = name.size() - kSuffixLength - kMarkLength;
    if (name.compare(mark_at, kMarkLength, kTemporaryMark) != 0)
        return false;
    for (size_t i = name.size() - kSuffixLength; i < name.size(); ++i) {
        if (!is_suffix_character(name[i]))
            return false;
    }
    return true;
}

bool lock_new_temporary(int fd, std::string &problem) {
    // A sweep that opened the file before this lock holds it: it removes
    // the file.
    if (corvel::io().flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return false;
    // A sweep may also have come and gone between the creation and the
    // lock; the file then has no name left.
    struct stat st {};
    if (corvel::io().fstat(fd, &st) != 0) {
        problem = std::string("cannot look at the file: ") + std::strerror(errno);
        return false;
    }
    return st.st_nlink > 0;
}

void sweep_dead_temporaries(int dir_fd, const std::set<std::string> &spared) {
    for (const std::string &name : temporary_names_in(dir_fd)) {
        if (spared.count(name) == 0)
            remove_if_dead(dir_fd, name);
    }
}

}  // namespace foldex
