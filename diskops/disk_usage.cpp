#include "diskops/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diskops/store_part.h"
#include "extensions/digest.h"
#include "extensions/extension_words.h"
#include "extensions/file_attributes.h"
#include "frame/secure_paths.h"
#include "frame/zem_report.h"
#include "service/zem_svc.h"
#include "corvel_io.h"

// Failures a walk passes over: an entry gone since it was listed, or one
// it may not read. Any other failure would make the sum a wrong answer.
static bool passed_over(int error)
{
    return error == ENOENT || error == EACCES || error == EPERM;
}

// The entry names of the directory open at dir_fd, without "." and "..";
// 0, or the errno of a failure to list them whole.
static int read_names(int dir_fd, std::vector<std::string> *names)
{
    const int listing_fd = corvel::io().openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR *listing = listing_fd >= 0 ? corvel::io().fdopendir(listing_fd) : nullptr;
    if (!listing) {
        const int error = errno;
        if (listing_fd >= 0) corvel::io().close(listing_fd);
        return error;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = corvel::io().readdir(listing);
        if (!entry) {
            error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
    corvel::io().closedir(listing);
    return error;
}

// The size a link contributes: that of the regular file it names, resolved
// as any request path is; 0 for anything else.
static uint64_t linked_file_size(const ConfinedPath &link)
{
    const ScopedFd target(link.open(O_PATH));
    struct stat status;
    if (target.get() < 0 || corvel::io().fstat(target.get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return static_cast<uint64_t>(status.st_size);
}

uint64_t dir_disk_usage(int dir_fd, const ConfinedPath &where, int *failure)
{
    std::vector<std::string> names;
    if (const int error = read_names(dir_fd, &names)) {
        *failure = error;
        return OS_SIZE_UNKNOWN;
    }
    uint64_t sum = 0;
    for (const std::string &name : names) {
        struct stat status;
        if (corvel::io().fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (passed_over(errno)) continue;
            *failure = errno;
            return OS_SIZE_UNKNOWN;
        }
        // An unreadable subdirectory adds nothing: only the measured path's
        // own failure means "not found".
        if (S_ISDIR(status.st_mode)) {
            const ScopedFd sub(corvel::io().openat(dir_fd, name.c_str(),
                                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
            int error = sub.get() < 0 ? errno : 0;
            const uint64_t size = error ? OS_SIZE_UNKNOWN : dir_disk_usage(sub.get(), where.child(name), &error);
            if (size != OS_SIZE_UNKNOWN) {
                sum += size;
            } else if (!passed_over(error)) {
                *failure = error;
                return OS_SIZE_UNKNOWN;
            }
        } else if (S_ISLNK(status.st_mode)) {
            sum += linked_file_size(where.child(name));
        } else {
            sum += static_cast<uint64_t>(status.st_size);
        }
    }
    return sum;
}

namespace {

// What a measurement answers: the size, or the status reply and its cause.
// A regular file measured as a file also leaves its status, for its
// attribute words, and the digest of its bytes when one was asked for.
struct Measured {
    uint64_t size = OS_SIZE_UNKNOWN;
    int status = ZEM_NOT_FOUND;
    int cause = 0;
    bool has_file = false;
    struct stat file {};
    zem::DigestText digest;
};

Measured refusal(int status, int cause)
{
    Measured result;
    result.status = status;
    result.cause = cause;
    return result;
}

// Hashes the whole file open at fd into *digest; *bytes receives how many
// bytes that was. 0, or the errno value of the failure.
int hash_file(int fd, zem::DigestAlgorithm algorithm, zem::DigestText *digest, uint64_t *bytes)
{
    zem::Digest hasher;
    if (!hasher.start(algorithm)) return ENOMEM;
    static constexpr size_t kBlock = 256 * 1024;
    std::vector<char> block(kBlock);
    uint64_t at = 0;
    for (;;) {
        const ssize_t n = corvel::io().pread(fd, block.data(), kBlock, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        hasher.update(block.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    *digest = hasher.finish();
    if (digest->empty()) return ENOMEM;
    *bytes = at;
    return 0;
}

// The size of the regular file open at fd, and with an algorithm the
// digest of its bytes: what a kept part's measurement and a file's with
// the digest flag answer, the one path both take. The size is then that of
// the bytes hashed, so that a file growing meanwhile gets a size and a
// digest of the same bytes. Hashing runs on the service thread, as every
// disk-usage walk does.
Measured measure_content(int fd, const struct stat &status, zem::DigestAlgorithm algorithm, const std::string &shown)
{
    Measured result;
    result.has_file = true;
    result.file = status;
    if (algorithm == zem::DigestAlgorithm::none) {
        result.size = static_cast<uint64_t>(status.st_size);
        return result;
    }
    uint64_t hashed = 0;
    if (const int error = hash_file(fd, algorithm, &result.digest, &hashed)) {
        if (error == ENOMEM) zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
        else zem_report(ZEM_MSG_ERROR, ZEM_RC_READ_FAILED, shown.c_str(), 0);
        return refusal(ZEM_FAILED, error);
    }
    result.size = hashed;
    return result;
}

// The request's path itself: a tree's files, or a file (with an algorithm,
// its bytes too), or with `inside` the file that names below it.
Measured measure(const ConfinedPath &path, const std::string &inside, int flags, zem::DigestAlgorithm algorithm)
{
    const ConfinedPath where = inside.empty() ? path : path.child(inside);
    const bool tree = (flags & ZEM_FLAG_DIRECTORY) != 0;
    const bool hashed = !tree && algorithm != zem::DigestAlgorithm::none;
    // A tree's root is opened as a directory only; a file to hash is opened
    // for reading without waiting (a FIFO or a device is opened only to be
    // refused, never read); any other file is looked at through an O_PATH
    // descriptor, which opens nothing.
    const int open_flags = tree     ? O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY
                           : hashed ? O_RDONLY | O_NONBLOCK | O_NOCTTY
                                    : O_PATH;
    const ScopedFd fd(inside.empty() ? path.open(open_flags) : path.open_inside(inside, open_flags));
    const int error = fd.get() < 0 ? errno : 0;
    struct stat status;
    if (error == EINVAL && !inside.empty()) return refusal(ZEM_FAILED, EINVAL);
    if (error == EXDEV) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, where.shown().c_str(), 0);
        return refusal(ZEM_FAILED, ZEM_RC_LEAVES_BASE);
    }
    if (error || corvel::io().fstat(fd.get(), &status) != 0) {
        if (!(flags & ZEM_FLAG_QUIET)) zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_FOUND, where.shown().c_str(), 0);
        return refusal(ZEM_NOT_FOUND, error ? error : errno);
    }
    if (tree) {
        Measured result;
        int failure = 0;
        result.size = dir_disk_usage(fd.get(), where, &failure);
        if (result.size == OS_SIZE_UNKNOWN && passed_over(failure)) {
            if (!(flags & ZEM_FLAG_QUIET)) zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_FOUND, where.shown().c_str(), 0);
            result.cause = EACCES;
        } else if (result.size == OS_SIZE_UNKNOWN) {
            // A walk cut short is a failure, never a smaller size.
            zem_report(ZEM_MSG_ERROR, ZEM_RC_MEASURE_FAILED, where.shown().c_str(), std::strerror(failure), 0);
            result.status = ZEM_FAILED;
            result.cause = failure;
        }
        return result;
    }
    if (S_ISDIR(status.st_mode)) {
        // A folder's own size, unless its bytes were asked for: it has none.
        if (!hashed) {
            Measured result;
            result.size = static_cast<uint64_t>(status.st_size);
            return result;
        }
        if (!(flags & ZEM_FLAG_QUIET)) zem_report(ZEM_MSG_ERROR, ZEM_RC_FILE_OPEN_FAILED, where.shown().c_str(), 0);
        return refusal(ZEM_FAILED, EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_A_FILE, where.shown().c_str(), 0);
        return refusal(ZEM_FAILED, ZEM_RC_NOT_A_FILE);
    }
    return measure_content(fd.get(), status, algorithm, where.shown());
}

// The part a replacing store of the path keeps beside it, with the digest
// of its bytes when `algorithm` asks for one.
Measured measure_part(const ConfinedPath &where, zem::DigestAlgorithm algorithm)
{
    std::string name;
    const ScopedFd dir(where.open_parent(&name, OS_BENEATH_NOFOLLOW_LAST));
    if (dir.get() < 0 || name == ".") {
        const int cause = dir.get() < 0 ? errno : EISDIR;
        if (cause != EXDEV) return refusal(ZEM_NOT_FOUND, cause);
        zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, where.shown().c_str(), 0);
        return refusal(ZEM_FAILED, ZEM_RC_LEAVES_BASE);
    }
    const std::string kept = StorePart::kept_name(name);
    const ScopedFd part(corvel::io().openat(dir.get(), kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    struct stat status;
    if (part.get() < 0 || corvel::io().fstat(part.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return refusal(ZEM_NOT_FOUND, ENOENT);
    const std::string &target = where.shown();
    Measured result = measure_content(part.get(), status, algorithm, target.substr(0, target.rfind('/') + 1) + kept);
    // A part's mode and time are the store's, not the file's.
    result.has_file = false;
    return result;
}

} // namespace

int disk_usage(CZemSvc *service, const zem_request_data *request)
{
    zem_request_log("disk_usage() : request = %d source = %s", request->request_id, request->source);
    ConfinedPath where;
    if (const int refused = resolve_request_path(request, ZEM_DISK_USAGE, &where)) {
        // A path that cannot be mapped is answered as one that does not exist.
        service->send_status(request->request_id, refused == ZEM_RC_NOT_SECURE ? ZEM_NOT_FOUND : ZEM_FAILED, refused);
        return -1;
    }
    const bool tree = (request->flags & ZEM_FLAG_DIRECTORY) != 0;
    const bool part = (request->flags & ZEM_FLAG_PART) && !tree;
    // A tree has no digest: the flag is ignored there.
    const zem::DigestAlgorithm algorithm =
        tree ? zem::DigestAlgorithm::none : zem::digest_algorithm(request->flags);
    // A file of a tree names itself below the tree's folder, where links
    // are not followed.
    const std::string inside =
        !part && algorithm != zem::DigestAlgorithm::none && request->destination ? request->destination : "";
    const Measured measured =
        part ? measure_part(where, algorithm) : measure(where, inside, request->flags, algorithm);
    if (measured.size == OS_SIZE_UNKNOWN) {
        service->send_status(request->request_id, measured.status, measured.cause);
        return -1;
    }
    zem_request_data reply{};
    reply.request_id = request->request_id;
    reply.action = ZEM_DISK_USAGE;
    reply.total_size = measured.size;
    // Every word is short: together they stay far below the text's limit.
    zem::ExtensionText words;
    if (part) words.add("part", "1");
    if (!measured.digest.empty()) words.add("digest", measured.digest.view());
    if (measured.has_file && (request->flags & ZEM_FLAG_ATTRIBUTES)) zem::add_file_attributes(words, measured.file);
    if (!words.empty()) reply.net_dir = const_cast<char *>(words.c_str());
    int sent = 0;
    return send_reply_record(service, reply, &sent) ? 0 : -1;
}
