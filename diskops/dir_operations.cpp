#include "diskops/dir_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "corvel.h"
#include "frame/host_binding.h"
#include "frame/zem_report.h"
#include "service/dispatch.h"
#include "service/zem_svc.h"
#include "corvel_io.h"

// The stream's buffering hint, as the service has always passed it.
static const int kStreamBlockHint = 1000000;

CDirAsFileOperations::CDirAsFileOperations(const zem_request_data *record, const ConfinedPath &where_,
                                           IDiskOperationManager *manager_)
    : CDiskOperations(record, where_, manager_)
{
}

CDirAsFileOperations::~CDirAsFileOperations()
{
    // Closing joins the extraction's worker thread.
    if (dir_stream) wgzDirClose(dir_stream);
    dir_stream = 0;
}

int CDirAsFileOperations::open_tree()
{
    // O_DIRECTORY refuses a file, a FIFO or a device before opening it.
    const ScopedFd fd(where.open(O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOTDIR) {
            // Something that is not a directory (or a parent that is not).
            zem_report(ZEM_MSG_ERROR, ZEM_RC_DIR_OPEN_FAILED, path, 0);
            cause = ENOTDIR;
            return ZEM_OP_FAILED;
        }
        return path_failure(error, where.shown(), ZEM_RC_DIR_OPEN_FAILED, (flags & ZEM_FLAG_QUIET) != 0);
    }
    uint64_t stream_size = 0;
    dir_stream = wgzDirOpenAt(fd.get(), path, "r", kStreamBlockHint, 1, 0, &stream_size);
    if (!dir_stream) {
        cause = errno;
        zem_report(ZEM_MSG_ERROR, ZEM_RC_DIR_OPEN_FAILED, path, 0);
        return ZEM_OP_FAILED;
    }
    stream_size_ = stream_size;
    opening_call_ = true;
    return 0;
}

int CDirAsFileOperations::retrieve()
{
    Chunk chunk;
    if (!begin_chunk(chunk)) return -1;
    if (!dir_stream) {
        if (const int opened = open_tree()) return opened;
    }
    if (window.is_full()) return ZEM_OP_MORE;

    int result = ZEM_OP_MORE;
    for (;;) {
        uint32_t position = 0;
        const int n = wgzDirRead(dir_stream, chunk.data(), buffer_size, &position);
        if (n < 0) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_DIR_READ_FAILED, path, -1, 0);
            cause = EIO;
            return -1;
        }
        zem_trace("ZEM TRACE: fread read %ld bytes", static_cast<long>(n));
        const int final = (n < buffer_size || n == 0) ? 1 : 0;
        const uint64_t total_size = opening_call_ ? stream_size_ : 0;
        opening_call_ = false;
        const int sent = send_chunk(chunk, n, final, total_size, true);
        if (sent < 0) return sent;
        result = final ? ZEM_OP_FINAL_SENT : ZEM_OP_MORE;
        if (n == 0) {
            finished = 1;
            break;
        }
        if (window.is_full()) break;
    }
    return result;
}

int CDirAsFileOperations::open_destination()
{
    std::string name;
    const ScopedFd dir(where.open_parent(&name, OS_BENEATH_MAKE_PARENTS));
    int error = dir.get() < 0 ? errno : 0;
    int fd = -1;
    if (!error) {
        // mkdirat makes the last level without following a link in its place.
        if (name != "." && corvel::io().mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) error = errno;
        if (!error) {
            fd = corvel::io().openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
            if (fd < 0) error = errno;
        }
    }
    const ScopedFd destination(fd);
    if (error == EXDEV || error == ELOOP) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, dest_path, 0);
        cause = ZEM_RC_LEAVES_BASE;
        return ZEM_RC_LEAVES_BASE;
    }
    if (!error) {
        uint64_t unused = 0;
        dir_stream = wgzDirOpenAt(destination.get(), dest_path, "w", kStreamBlockHint, 0, 0, &unused);
        if (dir_stream) return 0;
        error = errno;
    }
    cause = error;
    zem_report(ZEM_MSG_ERROR, ZEM_RC_DIR_OPEN_FAILED, dest_path ? dest_path : "", 0);
    return ZEM_RC_WRITE_FAILED;
}

int CDirAsFileOperations::store()
{
    if (!dir_stream) {
        if (const int opened = open_destination()) return opened;
    }
    int written = 0;
    while (written < chunk_length) {
        const int left = chunk_length - written;
        const int piece = buffer_size > 0 && buffer_size < left ? buffer_size : left;
        uint32_t position = 0;
        const int w = wgzDirWrite(dir_stream, chunk_data + written, piece, &position);
        if (w < 1) return write_failed(piece, w);
        written += w;
    }
    return 0;
}

int CDirAsFileOperations::write_failed(int piece, int write_result)
{
    const char *host = zem_get_attrib("localhost");
    const SpaceCheck space(where, dest_path);
    if (space.free_bytes > static_cast<uint64_t>(piece)) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_DIR_WRITE_FAILED, dest_path, write_result, 0);
        return -45;
    }
    cause = ENOSPC;
    if (host)
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_SPACE_ON_HOST, host, dest_path, 0);
    else
        zem_report(ZEM_MSG_ERROR, ZEM_RC_DIR_NO_SPACE, dest_path, 0);
    return ZEM_OP_NO_SPACE;
}

int CDirAsFileOperations::complete_store()
{
    if (!dir_stream) return 0;
    // The tree is whole only once the extraction has consumed the stream.
    if (wgzDirFinish(dir_stream) == 0) return 0;
    return write_failed(0, -1);
}

int CDirAsFileOperations::remove()
{
    if (removal_) {
        // The id's removal runs already: it answers once, as it started.
        zem_report(ZEM_MSG_ERROR, ZEM_RC_TRANSFER_REFUSED, request_id, action, 0);
        return ZEM_RC_TRANSFER_REFUSED;
    }
    // The tree goes from a directory reached beneath the served directory;
    // a link as the last component goes as a link, and nothing below is
    // ever followed.
    std::string name;
    ScopedFd dir(where.open_parent(&name, OS_BENEATH_NOFOLLOW_LAST));
    if (dir.get() < 0) {
        if (errno == EXDEV) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, path ? path : "", 0);
            return ZEM_RC_LEAVES_BASE;
        }
        return removal_code(os_status_from_errno(errno));
    }
    // The removal is allocated before it takes the descriptor, which stays
    // owned on every path.
    removal_.reset(new TreeRemoval(dir.release(), std::move(name)));
    // The first slice may end the transfer: nothing of it is used after.
    start_slices(static_cast<CZemSvc *>(manager), request_id);
    return ZEM_OP_REMOVING;
}

TransferEnd CDirAsFileOperations::answer_walk(CZemSvc *service, int32_t id, int failure)
{
    const int rc = removal_code(failure ? OS_STATUS_IO_ERROR : removal_->status());
    send_ack_reply(service, rc, id, 1, cause);
    return rc == 0 ? TransferEnd::completed : TransferEnd::failed;
}

int CDirAsFileOperations::removal_code(os_status status)
{
    switch (status) {
    case OS_STATUS_NOT_FOUND:
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_FOUND, path ? path : "", 0);
        return ZEM_OP_NOT_FOUND;
    case OS_STATUS_ACCESS_DENIED:
        zem_report(ZEM_MSG_ERROR, ZEM_RC_RMTREE_DENIED, path, 0);
        cause = EACCES;
        return -42;
    case OS_STATUS_IO_ERROR:
        zem_report(ZEM_MSG_ERROR, ZEM_RC_RMTREE_FAILED, path, 0);
        return -43;
    default: return 0;
    }
}
