// Retrieval of a file as a gzip image (".gzl") made on the fly, in a file
// without a name beside it that each retrieve has of its own,
// a bounded number of compression steps per timer tick. A whole image then
// takes the name P.gzl beside the plain file in one rename, so that no one
// ever finds a half-made image there and concurrent retrieves never touch
// each other's. The plain file is
// opened and the image made beneath the served directory: foldex gets the
// descriptors, never a path to follow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "corvel.h"
#include "diskops/file_operations.h"
#include "frame/host_binding.h"
#include "frame/zem_report.h"
#include "corvel_io.h"

static const char kImageSuffix[] = ".gzl";
static const size_t kSuffixLength = sizeof kImageSuffix - 1;
static const int kStepBytes = 8192;
static const int kStepsPerTick = 128;
static const int kFirstTickMs = 1;
static const int kNextTickMs = 10;

bool CFileOperations::names_image() const
{
    const size_t length = path ? std::strlen(path) : 0;
    return length >= kSuffixLength && std::strcmp(path + length - kSuffixLength, kImageSuffix) == 0;
}

// Opens a fresh image in the directory open at dir, without a name: no
// other transfer can find, replace or read it, and it goes when the last
// descriptor of it closes, however the transfer ends. Where the file system
// cannot make a file without a name, the image gets a hidden name of its own
// that is removed at once. The descriptor (read and write), or -1 (errno).
static int open_unnamed_image(int dir, const std::string &name)
{
    const int fd = corvel::io().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string hidden = "." + name + "." + std::to_string(getpid()) + "-" + std::to_string(++serial);
        const int made = corvel::io().openat(dir, hidden.c_str(),
                                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (made < 0 && errno == EEXIST) continue;
        if (made < 0) return -1;
        if (corvel::io().unlinkat(dir, hidden.c_str(), 0) != 0) {
            const int error_number = errno;
            corvel::io().close(made);
            errno = error_number;
            return -1;
        }
        return made;
    }
    errno = EEXIST;
    return -1;
}

int CFileOperations::start_compression()
{
    if (!names_image()) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_FOUND, path ? path : "", 0);
        cause = ENOENT;
        return ZEM_OP_NOT_FOUND;
    }
    const ConfinedPath plain = where.without_suffix(kSuffixLength);
    const ScopedFd source(plain.open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (source.get() < 0) return path_failure(errno, plain.shown(), ZEM_RC_FILE_OPEN_FAILED, false);
    struct stat status;
    if (corvel::io().fstat(source.get(), &status) != 0) return path_failure(errno, plain.shown(), ZEM_RC_FILE_OPEN_FAILED, false);
    // A directory fails the compression at its first read, as it always has;
    // a FIFO, socket or device is refused here.
    plain_cause_ = S_ISDIR(status.st_mode) ? EISDIR : 0;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_A_FILE, plain.shown().c_str(), 0);
        cause = ZEM_RC_NOT_A_FILE;
        return ZEM_OP_FAILED;
    }
    std::string name;
    ScopedFd dir(where.open_parent(&name, OS_BENEATH_NOFOLLOW_LAST));
    if (dir.get() < 0) return path_failure(errno, where.shown(), ZEM_RC_FILE_OPEN_FAILED, false);
    // A failure to make the image is the compression's first step failing.
    ScopedFd image(open_unnamed_image(dir.get(), name));
    if (image.get() < 0) return compression_failed(errno, WGZ_ERR_OPEN);
    gz_op = wgzFileOpCreateInto(source.get(), image.get(), 1);
    if (!gz_op) {
        cause = errno;
        zem_report(ZEM_MSG_ERROR, ZEM_RC_FILE_OPEN_FAILED, path, 0);
        return ZEM_OP_FAILED;
    }
    image_fd_ = image.release();
    image_dir_ = dir.release();
    image_name_ = std::move(name);
    // A repeated retrieve after an earlier pass makes the image anew.
    finished = 0;
    gz_timer = g_binding_a->api->host_add_timer(g_binding_a->handle, compress_step, this, kFirstTickMs);
    return 0;
}

void CFileOperations::end_compression()
{
    if (gz_op) wgzFileOpDestroy(gz_op);
    gz_op = 0;
    // The image has no name: closing its last descriptor removes it.
    if (image_fd_ >= 0) corvel::io().close(image_fd_);
    image_fd_ = -1;
    if (image_dir_ >= 0) corvel::io().close(image_dir_);
    image_dir_ = -1;
}

void CFileOperations::name_image(int fd)
{
    // Linked in under a hidden name of its own and renamed over P.gzl: what
    // held that name (an older image, a link) is replaced, never written
    // through. An image made under a hidden name that is already gone has
    // no name to give; it is sent all the same.
    if (image_dir_ < 0 || fd < 0) return;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    static unsigned serial = 0;
    const std::string hidden = "." + image_name_ + ".zem-image-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    if (corvel::io().linkat(AT_FDCWD, proc.c_str(), image_dir_, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        zem_trace("ZEM TRACE: the image of %s keeps no name: %s", path, std::strerror(errno));
        return;
    }
    if (corvel::io().renameat(image_dir_, hidden.c_str(), image_dir_, image_name_.c_str()) != 0) {
        zem_trace("ZEM TRACE: the image of %s keeps no name: %s", path, std::strerror(errno));
        corvel::io().unlinkat(image_dir_, hidden.c_str(), 0);
    }
}

int CFileOperations::compression_failed(int error_number, int result)
{
    end_compression();
    finished = 1;
    cause = plain_cause_ ? plain_cause_ : error_number;
    if (manager) {
        if (result == WGZ_ERR_READ || result == WGZ_ERR_WRITE) manager->send_error(request_id, ZEM_OP_FAILED, cause);
        manager->send_error(request_id, ZEM_OP_NOT_FOUND, cause);
    }
    return 0;
}

int CFileOperations::compress_step(void *context) noexcept
{
    auto *self = static_cast<CFileOperations *>(context);
    try {
        self->compress_tick();
    } catch (...) {
        // Out of memory midway: the retrieve ends with a failure, and its
        // image goes with the compression.
        self->end_compression();
        self->finished = 1;
        self->cause = ENOMEM;
        try {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
            if (self->manager) self->manager->send_error(self->request_id, ZEM_OP_FAILED, ENOMEM);
        } catch (...) {
        }
    }
    return 0;
}

void CFileOperations::compress_tick()
{
    CFileOperations *self = this;
    const host_binding &a = *g_binding_a;
    if (self->gz_timer) {
        a.api->host_remove_timer(a.handle, self->gz_timer);
        self->gz_timer = 0;
    }
    int result = self->gz_op ? 1 : WGZ_ERR_STATE;
    for (int step = 0; self->gz_op && step < kStepsPerTick; ++step) {
        result = wgzFileOpExecOnSingleBuffer(self->gz_op, kStepBytes);
        if (result <= 0) break;
    }
    if (result == 0) {
        // The finished image is sent from the descriptor it was made in.
        const int image = std::exchange(self->image_fd_, -1);
        self->name_image(image);
        self->end_compression();
        // A final chunk sent here leaves the entry to the purge; a failure
        // is answered at once.
        int sent = self->take_source(image);
        if (sent == 0) sent = self->send_chunks();
        if (sent < 0 && self->manager) self->manager->send_error(self->request_id, sent, self->cause);
    } else if (result < 0) {
        self->compression_failed(0, result);
    } else {
        self->gz_timer = a.api->host_add_timer(a.handle, compress_step, self, kNextTickMs);
    }
}
