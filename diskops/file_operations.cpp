#include "diskops/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "corvel.h"
#include "diskops/kept_parts.h"
#include "extensions/file_attributes.h"
#include "frame/host_binding.h"
#include "frame/zem_report.h"
#include "corvel_io.h"

// A store gathers chunks of half this size or less and writes them a block
// at a time: a file of 7 KiB chunks costs a write per block, not per chunk.
static constexpr int kWriteBehind = 64 * 1024;

CFileOperations::CFileOperations(const zem_request_data *record, const ConfinedPath &where_,
                                 IDiskOperationManager *manager_)
    : CDiskOperations(record, where_, manager_)
{
}

CFileOperations::CFileOperations(const zem_request_data *record, const ConfinedPath &where_, const char *data,
                                 int length)
    : CDiskOperations(record, where_, data, length), resume_at_(record->total_size)
{
}

CFileOperations::~CFileOperations()
{
    if (gz_timer) g_binding_a->api->host_remove_timer(g_binding_a->handle, gz_timer);
    if (part_) {
        // An interrupted store: the chunks gathered go into the part, which
        // stays for a resume; the target is untouched.
        if (fd_ >= 0) flush_behind();
        fd_ = -1;
        if (part_->kept()) note_kept_part(where, part_->part_name());
        part_.reset();
    } else if (fd_ >= 0) {
        if (action == ZEM_STORE) close_written_file();
        else corvel::io().close(fd_);
    }
    end_compression();
}

int CFileOperations::retrieve()
{
    // A repeated compressed retrieve while the image is made keeps the one
    // compression running (and its partial image).
    if (gz_op) return 0;
    // Each compressed retrieve makes an image of its own, which no file of
    // the image's name stands in for.
    if (fd_ < 0 && (flags & ZEM_FLAG_GZL) && names_image()) return start_compression();
    if (fd_ < 0) {
        // A missing image is made, not reported.
        const bool compress = (flags & ZEM_FLAG_GZL) != 0;
        const int opened = open_source(compress);
        if (opened == ZEM_OP_NOT_FOUND && compress) return start_compression();
        if (opened < 0) return opened;
    }
    return send_chunks();
}

// Reads up to size bytes at position, fewer only at the end of the file;
// -1 with errno on failure.
static ssize_t read_at(int fd, char *buffer, size_t size, off_t position)
{
    size_t filled = 0;
    while (filled < size) {
        const ssize_t n = corvel::io().pread(fd, buffer + filled, size - filled, position + static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

int CFileOperations::open_source(bool quiet_when_missing)
{
    const bool quiet = quiet_when_missing || (flags & ZEM_FLAG_QUIET) != 0;
    // Without waiting: a FIFO or a device is opened only to be refused.
    const int fd = where.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return path_failure(errno, where.shown(), ZEM_RC_FILE_OPEN_FAILED, quiet);
    return take_source(fd);
}

int CFileOperations::take_source(int source)
{
    ScopedFd fd(source);
    if (const int refused = refuse_if_not_file(fd.get(), where.shown(), &source_size_)) return refused;
    fd_ = fd.release();
    position_ = offset > 0 ? offset : 0;
    first_chunk_ = true;
    ahead_length_ = 0;
    // Each pass over the source is digested anew.
    first_words_.clear();
    struct stat status {};
    // The source's permission bits and time, for the requester's copy.
    if ((flags & ZEM_FLAG_ATTRIBUTES) && corvel::io().fstat(fd_, &status) == 0) zem::add_file_attributes(first_words_, status);
    if (!begin_digest()) return ZEM_OP_FAILED;
    if (digest.active() && position_ > 0) return digest_prefix();
    return 0;
}

int CFileOperations::digest_prefix()
{
    // What a resuming requester kept: the bytes before `offset` (fewer when
    // the file is shorter, which the requester refuses by the size anyway).
    zem::Digest prefix;
    if (!prefix.start(digest.algorithm())) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
        cause = ENOMEM;
        return ZEM_OP_FAILED;
    }
    constexpr size_t kBlock = 256 * 1024;
    const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
    const off_t end = std::min<off_t>(position_, static_cast<off_t>(source_size_));
    for (off_t at = 0; at < end;) {
        const ssize_t n = read_at(fd_, block.get(), std::min<size_t>(kBlock, static_cast<size_t>(end - at)), at);
        if (n <= 0) {
            cause = n < 0 ? errno : EIO;
            zem_report(ZEM_MSG_ERROR, ZEM_RC_READ_FAILED, path, 0);
            return ZEM_OP_FAILED;
        }
        prefix.update(block.get(), static_cast<size_t>(n));
        at += n;
    }
    const zem::DigestText &value = prefix.finish();
    if (value.empty() || !first_words_.add("prefix", value.view())) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_ENCODE_FAILED, "digest", 0);
        cause = 0;
        return ZEM_OP_FAILED;
    }
    return 0;
}


// A retrieve reads ahead in blocks of this size when a block holds two
// chunks or more; each transfer's block is freed when the file is done.
static constexpr size_t kReadAhead = 64 * 1024;

ssize_t CFileOperations::read_chunk(char *out, size_t size)
{
    if (size > kReadAhead / 2) return read_at(fd_, out, size, position_);
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
    size_t filled = 0;
    while (filled < size) {
        const off_t at = position_ + static_cast<off_t>(filled);
        if (at >= ahead_at_ && at < ahead_at_ + static_cast<off_t>(ahead_length_)) {
            const size_t from = static_cast<size_t>(at - ahead_at_);
            const size_t n = std::min(size - filled, ahead_length_ - from);
            std::memcpy(out + filled, ahead_.get() + from, n);
            filled += n;
            continue;
        }
        const ssize_t n = read_at(fd_, ahead_.get(), kReadAhead, at);
        if (n < 0) return -1;
        ahead_at_ = at;
        ahead_length_ = static_cast<size_t>(n);
        if (n == 0) break;
    }
    return static_cast<ssize_t>(filled);
}

int CFileOperations::send_chunks()
{
    Chunk chunk;
    if (!begin_chunk(chunk)) return -1;
    if (fd_ < 0) {
        // After the end of an earlier pass: a repeated retrieve reads it anew.
        const int opened = open_source(false);
        if (opened < 0) return opened;
    }
    if (window.is_full()) return ZEM_OP_MORE;

    int result = ZEM_OP_MORE;
    for (;;) {
        const ssize_t n = read_chunk(chunk.data(), static_cast<size_t>(buffer_size));
        if (n < 0) {
            cause = errno;
            zem_report(ZEM_MSG_ERROR, ZEM_RC_READ_FAILED, path, 0);
            return -1;
        }
        position_ += n;
        zem_trace("ZEM TRACE: fread read %ld bytes", static_cast<long>(n));
        // A whole chunk that ends the file is followed by an empty final one.
        const bool at_end = n < buffer_size;
        const uint64_t total_size = first_chunk_ ? source_size_ : 0;
        const zem::ExtensionText *words = first_chunk_ && !first_words_.empty() ? &first_words_ : nullptr;
        first_chunk_ = false;
        const int sent = send_chunk(chunk, static_cast<int>(n), at_end ? 1 : 0, total_size, false, words);
        if (sent < 0) return sent;
        result = at_end ? ZEM_OP_FINAL_SENT : ZEM_OP_MORE;
        if (at_end) {
            finished = 1;
            corvel::io().close(fd_);
            fd_ = -1;
            ahead_.reset();
            ahead_length_ = 0;
            break;
        }
        if (window.is_full()) break;
    }
    return result;
}

// Reports parent directories that could not be made, as os_make_path
// failures were reported.
static void report_make_path_failure(int error, const char *shown)
{
    const int status = static_cast<int>(os_status_from_errno(error));
#ifdef ZEM_LEGACY_BUILD
    (void)error;
    zem_report(ZEM_MSG_ERROR, ZEM_RC_MAKE_PATH_FAILED, shown, status, 0);
#else
    if (error == ENOENT)
        zem_report(ZEM_MSG_ERROR, ZEM_RC_MAKE_PATH_ENOENT, directory_of(shown).c_str(), status, 0);
    else
        zem_report(ZEM_MSG_ERROR, ZEM_RC_MAKE_PATH_FAILED, shown, status, 0);
#endif
}

// Reports what keeps a store from opening its destination (errno `error`);
// sets *refusal for a refused path rather than a failed one.
static void report_open_failure(int error, const char *shown, int *refusal)
{
    if (error == ELOOP) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, shown, 0);
        *refusal = ZEM_RC_LEAVES_BASE;
    } else if (error == ENXIO) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_A_FILE, shown, 0);
        *refusal = ZEM_RC_NOT_A_FILE;
    } else if (error == ENOENT) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_OPEN_ENOENT, shown, 0);
    } else {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_OPEN_ERRNO, shown, std::strerror(error), 0);
    }
}

int open_for_write(const ConfinedPath &where, const char *shown, int append, int *refusal, int *error,
                   StorePart *part, const StoreAttributes &attributes, const uint64_t *resume_at)
{
    *refusal = 0;
    std::string name;
    ScopedFd dir(where.open_parent(&name, OS_BENEATH_MAKE_PARENTS));
    if (dir.get() < 0) {
        *error = errno;
        if (errno == EXDEV) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, shown, 0);
            *refusal = ZEM_RC_LEAVES_BASE;
        } else {
            report_make_path_failure(errno, shown);
        }
        return -1;
    }
    if (name == ".") {
        *error = EISDIR;
        report_open_failure(EISDIR, shown, refusal);
        return -1;
    }
    if (part) {
        // A replacing store writes a part beside the target; the target
        // itself is only looked at until the part is whole.
        *error = resume_at ? part->resume(dir.release(), name, attributes, *resume_at)
                           : part->open(dir.release(), name, attributes);
        if (*error && resume_at && (*error == ENOENT || *error == EBUSY || *error == ERANGE)) {
            // The requester learns from the cause that it must start afresh.
            zem_report(ZEM_MSG_ERROR, ZEM_RC_PART_NOT_RESUMED, shown, std::strerror(*error), 0);
            return -1;
        }
        if (*error) {
            report_open_failure(*error, shown, refusal);
            return -1;
        }
        return part->fd();
    }
    // Never through a link put in its place since (ELOOP), never waiting on
    // a FIFO (ENXIO without a reader), and nothing but a regular file kept.
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                      O_CLOEXEC;
    ScopedFd fd(corvel::io().openat(dir.get(), name.c_str(), flags, 0666));
    *error = errno;
    if (fd.get() < 0) {
        report_open_failure(*error, shown, refusal);
        return -1;
    }
    struct stat status;
    if (corvel::io().fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_A_FILE, shown, 0);
        *refusal = ZEM_RC_NOT_A_FILE;
        return -1;
    }
    return fd.release();
}

static const char *localhost_name()
{
    return zem_get_attrib("localhost");
}

int CFileOperations::store()
{
    if (!dest_path) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_FILE_OPEN_FAILED, "", 0);
        return ZEM_RC_WRITE_FAILED;
    }
    // After a failed write the part is gone: later chunks are refused.
    if (write_failure_) return write_failure_;
    if (fd_ < 0) {
        int refusal = 0, error = 0;
        // Appends go on in place, as the protocol defines them; a replacing
        // store writes a part that takes the target's name when it is whole.
        if (offset == 0 && !part_) part_ = std::make_unique<StorePart>();
        const bool resuming = offset == 0 && (flags & ZEM_FLAG_PART) != 0;
        fd_ = open_for_write(where, dest_path, offset != 0, &refusal, &error, part_.get(),
                             store_attributes_from((flags & ZEM_FLAG_ATTRIBUTES) ? echo_net_dir.c_str() : nullptr),
                             resuming ? &resume_at_ : nullptr);
        if (fd_ < 0) {
            part_.reset();
            cause = refusal ? refusal : error;
            if (refusal) return refusal;
            if (resuming && (error == ENOENT || error == EBUSY || error == ERANGE)) {
                // Reported already; the rest of this store is refused alike.
                return write_failure_ = ZEM_OP_FAILED;
            }
            const SpaceCheck space(where, dest_path);
            if (chunk_length > 0 && space.free_bytes < static_cast<uint64_t>(chunk_length)) {
                zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_SPACE_ON_HOST, localhost_name(), space.directory.c_str(), 0);
                cause = ENOSPC;
                return ZEM_OP_NO_SPACE;
            }
            zem_report(ZEM_MSG_ERROR, ZEM_RC_FILE_OPEN_FAILED, dest_path, 0);
            return ZEM_RC_WRITE_FAILED;
        }
    }
    // Chunks of a block or more are written straight from the chunk as it
    // arrived; smaller ones are gathered into a block and written together
    // (the final acknowledgement waits for them, and for the sync).
    if (chunk_length > kWriteBehind / 2) {
        if (const int rc = flush_behind()) return rc;
        return write_out(chunk_data, chunk_length);
    }
    if (behind_length_ + chunk_length > kWriteBehind) {
        if (const int rc = flush_behind()) return rc;
    }
    if (chunk_length > 0) {
        if (!behind_) behind_ = std::make_unique_for_overwrite<char[]>(kWriteBehind);
        std::memcpy(behind_.get() + behind_length_, chunk_data, static_cast<size_t>(chunk_length));
        behind_length_ += chunk_length;
    }
    return 0;
}

int CFileOperations::flush_behind()
{
    const int length = std::exchange(behind_length_, 0);
    return length > 0 ? write_out(behind_.get(), length) : 0;
}

int CFileOperations::write_out(const char *data, int length)
{
    // After a failed write the chunks still in flight are refused, not
    // written after the bytes that are missing: the file keeps only bytes
    // that stand where they belong, which a resumed store goes on from.
    if (write_failure_) return write_failure_;
    int written = 0;
    while (written < length) {
        const ssize_t count = corvel::io().write(fd_, data + written, static_cast<size_t>(length - written));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            cause = count < 0 ? errno : ENOSPC;
            const int left = length - written;
            const SpaceCheck space(where, dest_path);
            // A part that cannot be whole goes at once, so that a full
            // disk is free again; the target stays as it was.
            discard_store();
            if (space.free_bytes <= static_cast<uint64_t>(left)) {
                zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_SPACE_ON_HOST, localhost_name(), space.directory.c_str(), 0);
                return write_failure_ = ZEM_OP_NO_SPACE;
            }
            zem_report(ZEM_MSG_ERROR, ZEM_RC_WRITE_FAILED, dest_path, 0);
            return write_failure_ = ZEM_RC_WRITE_FAILED;
        }
        written += static_cast<int>(count);
    }
    writeback_.wrote(fd_, static_cast<uint64_t>(length));
    return 0;
}

int CFileOperations::close_written_file()
{
    // The chunks gathered go out first; a failure there is reported by the
    // write. Synced before the close so that a full disk shows here, not
    // after the requester was told the data is stored.
    const int flushed = flush_behind();
    behind_.reset();
    int error = 0;
    if (part_) {
        // The part takes the target's name only when every byte is in it.
        if (flushed) discard_store();
        else error = part_->commit();
        part_.reset();
    } else {
        error = corvel::io().fsync(fd_) != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
        if (corvel::io().close(fd_) != 0 && !error) error = errno;
    }
    fd_ = -1;
    if (flushed) return flushed;
    if (!error) return 0;
    cause = error;
    const SpaceCheck space(where, dest_path);
    if (space.free_bytes > static_cast<uint64_t>(buffer_size)) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_WRITE_FAILED, dest_path ? dest_path : "", 0);
        return ZEM_RC_WRITE_FAILED;
    }
    zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_SPACE_ON_HOST, localhost_name(), space.directory.c_str(), 0);
    return ZEM_OP_NO_SPACE;
}

void CFileOperations::discard_store()
{
    behind_length_ = 0;
    if (!part_) return; // an append stays in place: nothing to undo
    part_->discard();
    fd_ = -1;
}

int CFileOperations::complete_store()
{
    if (fd_ < 0) return write_failure_;
    const int closed = close_written_file();
    // A store that lost bytes on the way is never complete.
    return write_failure_ ? write_failure_ : closed;
}

int CFileOperations::remove()
{
    // The link itself is removed, never what it points to, and only from a
    // directory reached beneath the served directory.
    std::string name;
    const ScopedFd dir(where.open_parent(&name, OS_BENEATH_NOFOLLOW_LAST));
    int error = dir.get() < 0 ? errno : 0;
    if (!error && (name == "." || corvel::io().unlinkat(dir.get(), name.c_str(), 0) != 0)) error = name == "." ? EISDIR : errno;
    cause = error;
    switch (error) {
    case 0: return 0;
    case ENOENT:
    case ENOTDIR: return ZEM_OP_NOT_FOUND;
    case EXDEV:
        zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, path ? path : "", 0);
        cause = ZEM_RC_LEAVES_BASE;
        return ZEM_RC_LEAVES_BASE;
    default: return -60;
    }
}
