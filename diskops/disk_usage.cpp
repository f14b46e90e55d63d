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

// The size of the request's path, or the status reply and its cause.
struct Measured {
    uint64_t size = OS_SIZE_UNKNOWN;
    int status = ZEM_NOT_FOUND;
    int cause = 0;
};

Measured measure(const ConfinedPath &where, int flags)
{
    Measured result;
    const bool tree = (flags & ZEM_FLAG_DIRECTORY) != 0;
    // A tree's root is opened as a directory only; a file is looked at
    // through an O_PATH descriptor, which opens nothing.
    const ScopedFd fd(where.open(tree ? O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY : O_PATH));
    const int error = fd.get() < 0 ? errno : 0;
    struct stat status;
    if (error == EXDEV) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, where.shown().c_str(), 0);
        result.status = ZEM_FAILED;
        result.cause = ZEM_RC_LEAVES_BASE;
    } else if (error || corvel::io().fstat(fd.get(), &status) != 0) {
        if (!(flags & ZEM_FLAG_QUIET)) zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_FOUND, where.shown().c_str(), 0);
        result.cause = error ? error : errno;
    } else if (tree) {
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
    } else if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_A_FILE, where.shown().c_str(), 0);
        result.status = ZEM_FAILED;
        result.cause = ZEM_RC_NOT_A_FILE;
    } else {
        result.size = static_cast<uint64_t>(status.st_size);
    }
    return result;
}

// The digest of the whole file open at fd; empty when it cannot be read.
zem::DigestText digest_of(int fd, zem::DigestAlgorithm algorithm)
{
    zem::Digest digest;
    if (!digest.start(algorithm)) return {};
    static constexpr size_t kBlock = 256 * 1024;
    std::vector<char> block(kBlock);
    for (off_t at = 0;;) {
        const ssize_t n = corvel::io().pread(fd, block.data(), kBlock, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        digest.update(block.data(), static_cast<size_t>(n));
        at += n;
    }
    return digest.finish();
}

// The part a replacing store of the path keeps beside it, with the digest
// of its bytes when `algorithm` asks for one.
Measured measure_part(const ConfinedPath &where, zem::DigestAlgorithm algorithm, zem::DigestText *digest)
{
    Measured result;
    std::string name;
    const ScopedFd dir(where.open_parent(&name, OS_BENEATH_NOFOLLOW_LAST));
    struct stat status;
    if (dir.get() < 0 || name == ".") {
        result.cause = dir.get() < 0 ? errno : EISDIR;
        if (result.cause == EXDEV) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, where.shown().c_str(), 0);
            result.status = ZEM_FAILED;
            result.cause = ZEM_RC_LEAVES_BASE;
        }
        return result;
    }
    const ScopedFd part(corvel::io().openat(dir.get(), StorePart::kept_name(name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (part.get() < 0 || corvel::io().fstat(part.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        result.cause = ENOENT;
        return result;
    }
    if (algorithm != zem::DigestAlgorithm::none) {
        *digest = digest_of(part.get(), algorithm);
        if (digest->empty()) {
            result.status = ZEM_FAILED;
            result.cause = EIO;
            return result;
        }
    }
    result.size = static_cast<uint64_t>(status.st_size);
    return result;
}

} // namespace

int disk_usage(CZemSvc *service, const zem_request_data *request)
{
    zem_request_log("disk_usage() : request = %d source = %s\n", request->request_id, request->source);
    ConfinedPath where;
    if (const int refused = resolve_request_path(request, ZEM_DISK_USAGE, &where)) {
        // A path that cannot be mapped is answered as one that does not exist.
        service->send_status(request->request_id, refused == ZEM_RC_NOT_SECURE ? ZEM_NOT_FOUND : ZEM_FAILED, refused);
        return -1;
    }
    const bool part = (request->flags & ZEM_FLAG_PART) && !(request->flags & ZEM_FLAG_DIRECTORY);
    zem::DigestText digest;
    const Measured measured = part ? measure_part(where, zem::digest_algorithm(request->flags), &digest)
                                   : measure(where, request->flags);
    if (measured.size == OS_SIZE_UNKNOWN) {
        service->send_status(request->request_id, measured.status, measured.cause);
        return -1;
    }
    zem_request_data reply{};
    reply.request_id = request->request_id;
    reply.action = ZEM_DISK_USAGE;
    reply.total_size = measured.size;
    zem::ExtensionText words;
    if (part) {
        words.add("part", "1");
        if (!digest.empty()) words.add("digest", digest.view());
        reply.net_dir = const_cast<char *>(words.c_str());
    }
    int sent = 0;
    return send_reply_record(service, reply, &sent) ? 0 : -1;
}
