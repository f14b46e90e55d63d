/*
 * Lists the regular files of a local tree without following links, and hashes one of them only
 * while it still matches its listing. list_tree_files keeps a stack of folder paths relative to
 * the root and opens each of them again below the root. It records every regular file's size, mode
 * and nanosecond mtime. hash_tree_file opens one recorded file again and compares it with that
 * record before and after reading it. It gives an empty digest on any mismatch or failure.
 */
#include "client/tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zem {
namespace {

// Joins with exactly one slash: ("/t", "a") and ("/t/", "a") both give "/t/a"; an empty relative
// path gives the root itself.
std::string below(const std::string &root, const std::string &relative) {
    if (relative.empty()) return root;
    return (!root.empty() && root.back() == '/' ? root : root + '/') + relative;
}

LocalTreeFile described(std::string relative, const struct stat &status) {
    LocalTreeFile file;
    file.relative = std::move(relative);
    file.size = static_cast<std::uint64_t>(status.st_size);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    file.mode = static_cast<unsigned>(status.st_mode & 07777);
    file.mtime = status.st_mtim;
    return file;
}

// The path is not compared; the times must match to the nanosecond.
bool same_file(const LocalTreeFile &a, const LocalTreeFile &b) {
    return a.size == b.size && a.mode == b.mode && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

} // namespace

std::vector<LocalTreeFile> list_tree_files(const std::string &root) {
    std::vector<LocalTreeFile> files;
    // Folders waiting to be listed, by path: a wide tree holds no
    // descriptor for each of them.
    std::vector<std::string> waiting{""};
    // Popping from the back walks the tree depth first; files come in readdir order, unsorted.
    while (!waiting.empty()) {
        const std::string folder = std::move(waiting.back());
        waiting.pop_back();
        // A folder that cannot be opened, or is now a link, is skipped without a word.
        const int fd = ::open(below(root, folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (listing == nullptr) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        while (const dirent *entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            struct stat status {};
            // A link seen without following it is neither a folder nor a regular file, so it is
            // passed over; so is an entry that vanished.
            if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::string relative = folder.empty() ? std::string(entry->d_name) : folder + '/' + entry->d_name;
            if (S_ISDIR(status.st_mode)) waiting.push_back(std::move(relative));
            else if (S_ISREG(status.st_mode)) files.push_back(described(std::move(relative), status));
        }
        ::closedir(listing);
    }
    return files;
}

DigestText hash_tree_file(const std::string &root, const LocalTreeFile &file, DigestAlgorithm algorithm) {
    // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open; the fstat below then
    // refuses it.
    const int fd = ::open(below(root, file.relative).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !same_file(described({}, status), file)) return {};
    Digest digest;
    if (!digest.start(algorithm)) return {};
    constexpr std::size_t kBlock = 256 * 1024;
    std::vector<std::uint8_t> block(kBlock);
    std::uint64_t hashed = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), kBlock);
        // A read cut short by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        digest.update(block.data(), static_cast<std::size_t>(n));
        hashed += static_cast<std::uint64_t>(n);
    }
    // A file written meanwhile is not the one listed.
    if (hashed != file.size || ::fstat(fd, &status) != 0 || !same_file(described({}, status), file)) return {};
    return digest.finish();
}

} // namespace zem
