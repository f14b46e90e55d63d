// Retrieval of a file as a gzip image (".gzl") made next to it on the fly,
// a bounded number of compression steps per timer tick. The plain file is
// opened and the image made beneath the served directory: foldex gets the
// descriptors, never a path to follow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

static bool is_image_path(const char *path)
{
    const size_t length = path ? std::strlen(path) : 0;
    return length >= kSuffixLength && std::strcmp(path + length - kSuffixLength, kImageSuffix) == 0;
}

int CFileOperations::discard_stale_image()
{
    if (!is_image_path(path)) return 0;
    // Whatever has the image's name goes, a link as a link: the new image is
    // then made in its place, never through it.
    std::string name;
    const ScopedFd dir(where.open_parent(&name, OS_BENEATH_NOFOLLOW_LAST));
    if (dir.get() < 0) {
        if (errno != EXDEV) return 0; // no directory, no image; the retrieve says what is missing
        return path_failure(EXDEV, where.shown(), ZEM_RC_FILE_OPEN_FAILED, false);
    }
    struct stat status;
    if (name != "." && corvel::io().fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        corvel::io().unlinkat(dir.get(), name.c_str(), 0);
    return 0;
}

int CFileOperations::start_compression()
{
    if (!is_image_path(path)) {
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
    gz_op = wgzFileOpCreateAt(source.get(), dir.get(), name.c_str(), 1);
    if (!gz_op) {
        cause = errno;
        zem_report(ZEM_MSG_ERROR, ZEM_RC_FILE_OPEN_FAILED, path, 0);
        return ZEM_OP_FAILED;
    }
    image_dir_ = dir.release();
    image_name_ = name;
    gz_timer = g_binding_a->api->host_add_timer(g_binding_a->handle, compress_step, this, kFirstTickMs);
    return 0;
}

void CFileOperations::end_compression()
{
    if (gz_op) wgzFileOpDestroy(gz_op);
    gz_op = 0;
    if (image_dir_ >= 0) corvel::io().close(image_dir_);
    image_dir_ = -1;
}

int CFileOperations::compress_step(void *context)
{
    auto *self = static_cast<CFileOperations *>(context);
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
        self->end_compression();
        // A final chunk sent here leaves the entry to the purge; a failure
        // is answered at once.
        const int sent = self->send_chunks();
        if (sent < 0 && self->manager) self->manager->send_error(self->request_id, sent, self->cause);
    } else if (result < 0) {
        // The partial image goes from the directory it was made in.
        if (self->image_dir_ >= 0) corvel::io().unlinkat(self->image_dir_, self->image_name_.c_str(), 0);
        self->end_compression();
        self->finished = 1;
        self->cause = self->plain_cause_;
        if (self->manager) {
            if (result == WGZ_ERR_READ || result == WGZ_ERR_WRITE)
                self->manager->send_error(self->request_id, ZEM_OP_FAILED, self->cause);
            self->manager->send_error(self->request_id, ZEM_OP_NOT_FOUND, self->cause);
        }
    } else {
        self->gz_timer = a.api->host_add_timer(a.handle, compress_step, self, kNextTickMs);
    }
    return 0;
}
