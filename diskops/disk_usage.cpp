#include "diskops/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diskops/store_part.h"
#include "diskops/tree_usage.h"
#include "diskops/usage_operation.h"
#include "extensions/digest.h"
#include "extensions/extension_words.h"
#include "extensions/file_attributes.h"
#include "frame/host_binding.h"
#include "frame/secure_paths.h"
#include "frame/zem_report.h"
#include "service/transfers.h"
#include "service/zem_svc.h"
#include "corvel_io.h"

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
// digest of the same bytes. Hashing runs on the service thread in one step.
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

// Opens the request's path (with `inside` the file that names below it)
// with open_flags and reads its status: the descriptor, or -1 with the
// refusal to answer in *refused.
int open_measured(const ConfinedPath &path, const std::string &inside, int open_flags, int flags,
                  struct stat *status, Measured *refused)
{
    const ConfinedPath where = inside.empty() ? path : path.child(inside);
    ScopedFd fd(inside.empty() ? path.open(open_flags) : path.open_inside(inside, open_flags));
    const int error = fd.get() < 0 ? errno : 0;
    if (error == EINVAL && !inside.empty()) {
        *refused = refusal(ZEM_FAILED, EINVAL);
        return -1;
    }
    if (error == EXDEV) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, where.shown().c_str(), 0);
        *refused = refusal(ZEM_FAILED, ZEM_RC_LEAVES_BASE);
        return -1;
    }
    if (error || corvel::io().fstat(fd.get(), status) != 0) {
        if (!(flags & ZEM_FLAG_QUIET)) zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_FOUND, where.shown().c_str(), 0);
        *refused = refusal(ZEM_NOT_FOUND, error ? error : errno);
        return -1;
    }
    return fd.release();
}

// The request's path itself, not a tree: a file (with an algorithm, its
// bytes too), or with `inside` the file that names below it.
Measured measure(const ConfinedPath &path, const std::string &inside, int flags, zem::DigestAlgorithm algorithm)
{
    const ConfinedPath where = inside.empty() ? path : path.child(inside);
    const bool hashed = algorithm != zem::DigestAlgorithm::none;
    // A file to hash is opened for reading without waiting (a FIFO or a
    // device is opened only to be refused, never read); any other file is
    // looked at through an O_PATH descriptor, which opens nothing.
    const int open_flags = hashed ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH;
    struct stat status;
    Measured refused;
    const ScopedFd fd(open_measured(path, inside, open_flags, flags, &status, &refused));
    if (fd.get() < 0) return refused;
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

// Sends the answer of a measured size (with the words a file's measurement
// carries), or of its refusal: 0 once a size went out, else -1.
static int answer(CZemSvc *service, int32_t request_id, const Measured &measured, const zem::ExtensionText &words)
{
    if (measured.size == OS_SIZE_UNKNOWN) {
        service->send_status(request_id, measured.status, measured.cause);
        return -1;
    }
    zem_request_data reply{};
    reply.request_id = request_id;
    reply.action = ZEM_DISK_USAGE;
    reply.total_size = measured.size;
    if (!words.empty()) reply.net_dir = const_cast<char *>(words.c_str());
    int sent = 0;
    return send_reply_record(service, reply, &sent) ? 0 : -1;
}

// The answer of a tree's ended walk.
static Measured walk_result(const CUsageOperation &operation)
{
    Measured result;
    const TreeUsage &walk = *operation.walk;
    result.size = walk.size();
    if (result.size != OS_SIZE_UNKNOWN) return result;
    if (usage_passes_over(walk.failure())) {
        // Only the measured folder's own failure means "not found".
        if (!(operation.flags & ZEM_FLAG_QUIET))
            zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_FOUND, operation.where.shown().c_str(), 0);
        result.cause = EACCES;
    } else {
        // A walk cut short is a failure, never a smaller size.
        zem_report(ZEM_MSG_ERROR, ZEM_RC_MEASURE_FAILED, operation.where.shown().c_str(),
                   std::strerror(walk.failure()), 0);
        result.status = ZEM_FAILED;
        result.cause = walk.failure();
    }
    return result;
}

TransferEnd answer_tree_usage(CZemSvc *service, int32_t request_id, const CUsageOperation &operation, int failure)
{
    if (failure) {
        service->send_status(request_id, ZEM_FAILED, failure);
        return TransferEnd::failed;
    }
    const Measured measured = walk_result(operation);
    answer(service, request_id, measured, zem::ExtensionText());
    return measured.size == OS_SIZE_UNKNOWN ? TransferEnd::failed : TransferEnd::completed;
}

// A tree's measurement: a transfer of its own, counted among the tree
// transfers, whose first slice runs now; a small tree is answered at once.
static int measure_tree(CZemSvc *service, const zem_request_data *request)
{
    const int32_t id = request->request_id;
    int failure = 0;
    CDiskOperations *found = find_or_create_operation(service, request, &failure);
    if (!found) {
        // A path that cannot be mapped is answered as one that does not exist.
        service->send_status(id, failure == ZEM_RC_NOT_SECURE ? ZEM_NOT_FOUND : ZEM_FAILED, failure);
        return -1;
    }
    // Only a measurement has this kind, so the cast holds.
    auto *operation = static_cast<CUsageOperation *>(found);
    if (operation->walk) {
        // The id's measurement runs already: it answers once, as it started.
        zem_report(ZEM_MSG_ERROR, ZEM_RC_TRANSFER_REFUSED, id, request->action, 0);
        service->send_status(id, ZEM_FAILED, ZEM_RC_TRANSFER_REFUSED);
        return -1;
    }
    struct stat status;
    Measured refused;
    ScopedFd root(open_measured(operation->where, "", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY,
                                request->flags, &status, &refused));
    if (root.get() < 0) {
        answer(service, id, refused, zem::ExtensionText());
        finish(service, id, TransferEnd::failed);
        return -1;
    }
    // The walk is allocated before it takes the descriptor, which stays
    // owned on every path.
    operation->walk.reset(new TreeUsage(root.release(), operation->where));
    operation->start_slices(service, id);
    return 0;
}

int disk_usage(CZemSvc *service, const zem_request_data *request)
{
    zem_request_log("disk_usage() : request = %d source = %s", request->request_id, request->source);
    if (request->flags & ZEM_FLAG_DIRECTORY) return measure_tree(service, request);
    ConfinedPath where;
    if (const int refused = resolve_request_path(request, ZEM_DISK_USAGE, &where)) {
        // A path that cannot be mapped is answered as one that does not exist.
        service->send_status(request->request_id, refused == ZEM_RC_NOT_SECURE ? ZEM_NOT_FOUND : ZEM_FAILED, refused);
        return -1;
    }
    const bool part = (request->flags & ZEM_FLAG_PART) != 0;
    const zem::DigestAlgorithm algorithm = zem::digest_algorithm(request->flags);
    // A file of a tree names itself below the tree's folder, where links
    // are not followed.
    const std::string inside =
        !part && algorithm != zem::DigestAlgorithm::none && request->destination ? request->destination : "";
    const Measured measured =
        part ? measure_part(where, algorithm) : measure(where, inside, request->flags, algorithm);
    // Every word is short: together they stay far below the text's limit.
    zem::ExtensionText words;
    if (measured.size != OS_SIZE_UNKNOWN) {
        if (part) words.add("part", "1");
        if (!measured.digest.empty()) words.add("digest", measured.digest.view());
        if (measured.has_file && (request->flags & ZEM_FLAG_ATTRIBUTES)) zem::add_file_attributes(words, measured.file);
    }
    return answer(service, request->request_id, measured, words);
}
