/*
 * Shared base of every transfer operation. The constructors copy the request's identity, the
 * attributes read at creation and the report paths, then start the digest; `constructed_` records
 * whether that worked. A sending subclass calls begin_chunk once per burst, reads data into
 * `chunk.data()` and hands each piece to send_chunk, which encodes the record fields right in
 * front of the data and closes a window slot. on_ack reopens a slot and runs the next burst. A
 * store feeds set_chunk, digest_chunk and check_store_digest in that order for each chunk.
 * path_failure and refuse_if_not_file turn errno and stat results into reports, `cause` and result
 * codes.
 */
#include "diskops/disk_operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "corvel.h"
#include "frame/host_binding.h"
#include "frame/zem_report.h"
#include "trellis.h"
#include "corvel_io.h"

// A maw_malloc copy of text and its length; false when the copy failed.
static bool copy_path(const char *text, char **copy, int32_t *length)
{
    // The old copy is freed first, so bind can call this again on the same fields without leaking;
    // on any exit the field holds either null or a complete copy.
    maw_free(*copy);
    *copy = nullptr;
    *length = 0;
    // A null text clears the field and counts as success; set_reported_paths uses this to empty
    // the path the action does not use.
    if (!text) return true;
    const size_t size = std::strlen(text);
    *copy = static_cast<char *>(maw_malloc(size + 1));
    if (!*copy) return false;
    std::memcpy(*copy, text, size + 1);
    *length = static_cast<int32_t>(size);
    return true;
}

void CDiskOperations::copy_identity(const zem_request_data *record)
{
    request_id = record->request_id;
    action = record->action;
    flags = record->flags;
    offset = record->offset;
    // Buffer and window sizes are read once here, so later attribute changes leave a running
    // transfer as it was.
    buffer_size = zem_attrib_int("zem_buffer_size");
    window.size = zem_attrib_int("zem_window_size");
    window.used = 0;
    echo_source = record->source ? record->source : "";
    echo_destination = record->destination ? record->destination : "";
    echo_net_dir = record->net_dir ? record->net_dir : "";
    constructed_ = set_reported_paths() && digest.start(zem::digest_algorithm(flags));
}

bool CDiskOperations::begin_digest()
{
    if (digest.start(zem::digest_algorithm(flags))) return true;
    zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
    cause = ENOMEM;
    return false;
}

void CDiskOperations::digest_chunk()
{
    if (chunk_data && chunk_length > 0) digest.update(chunk_data, static_cast<size_t>(chunk_length));
}

int CDiskOperations::check_store_digest(const char *net_dir)
{
    if (!digest.active()) return 0;
    zem::DigestText so_far;
    // A tree is checked on every chunk, so it reads the digest so far without ending it; a file's
    // digest is finished once, at its final chunk.
    if (is_tree() && !digest.so_far(so_far)) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
        cause = ENOMEM;
        return ZEM_OP_FAILED;
    }
    const zem::DigestText &ours = is_tree() ? so_far : digest.finish();
    const zem::ExtensionWord theirs = zem::ExtensionWords(net_dir).find("digest");
    // An empty digest of ours never matches, even against an empty `digest=` word.
    if (!ours.empty() && theirs.state == zem::ExtensionWord::present && theirs.value == ours.view()) return 0;
    // A missing or unreadable word fails as a wrong one: the bytes were not
    // shown to be the requester's.
    zem_report(ZEM_MSG_ERROR, ZEM_RC_DIGEST_MISMATCH, dest_path ? dest_path : "", 0);
    // No system call failed, so there is no errno to pass on.
    cause = 0;
    return ZEM_RC_DIGEST_MISMATCH;
}

// A store writes `where` (dest_path); every other action reads or removes
// it (path).
bool CDiskOperations::set_reported_paths()
{
    const char *shown = where.shown().c_str();
    // For a store, `path` ends up null and `dest_path` holds the shown path; every other action
    // gets the reverse.
    if (action == ZEM_STORE) return copy_path(nullptr, &path, &path_len) && copy_path(shown, &dest_path, &dest_path_len);
    return copy_path(shown, &path, &path_len) && copy_path(nullptr, &dest_path, &dest_path_len);
}

CDiskOperations::CDiskOperations(const zem_request_data *record, const ConfinedPath &where_,
                                 IDiskOperationManager *manager_)
    : manager(manager_), where(where_)
{
    copy_identity(record);
    chunk_data = record->data;
    chunk_length = record->length;
}

// This constructor leaves `manager` null, so begin_chunk on such an operation reports a send
// failure and returns false.
CDiskOperations::CDiskOperations(const zem_request_data *record, const ConfinedPath &where_, const char *data,
                                 int length)
    : where(where_)
{
    copy_identity(record);
    chunk_data = data;
    chunk_length = length;
}

CDiskOperations::~CDiskOperations()
{
    maw_free(path);
    maw_free(dest_path);
}

bool CDiskOperations::bind(int bound_action, const ConfinedPath &bound_where)
{
    action = bound_action;
    where = bound_where;
    return set_reported_paths();
}

void CDiskOperations::set_chunk(const zem_request_data *record)
{
    chunk_length = record->length;
    chunk_data = record->data;
}

int CDiskOperations::on_ack(const zem_request_data *ack)
{
    // A final acknowledgement ends the transfer in the dispatcher.
    if (ack->final) return 0;
    // The slot is reopened before the `finished` check, so an acknowledgement that arrives after
    // the last burst still balances `used`.
    window.open();
    zem_trace("ZEM TRACE: opened window. Used is now %d", window.used);
    if (finished) return 0;
    return burst();
}

// The fields of a data chunk of this transfer; length, final and
// total_size are the chunk's own.
static zem_request_data chunk_fields(const CDiskOperations &op, int n, int final, uint64_t total_size)
{
    // Value-initialised, so every field not set below is zero; the string fields point into this
    // operation's echo strings and stay valid only while it lives.
    zem_request_data chunk{};
    chunk.request_id = op.request_id;
    chunk.action = op.action;
    chunk.flags = op.flags;
    chunk.offset = op.offset;
    chunk.source = const_cast<char *>(op.echo_source.c_str());
    chunk.destination = const_cast<char *>(op.echo_destination.c_str());
    chunk.net_dir = const_cast<char *>(op.echo_net_dir.c_str());
    chunk.length = n;
    chunk.final = final;
    chunk.total_size = total_size;
    return chunk;
}

bool CDiskOperations::begin_chunk(Chunk &chunk)
{
    if (!manager) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_SEND_FAILED, sender_name(), -1, 0);
        cause = 0;
        return false;
    }
    // The fields take the same bytes in every chunk of the transfer but
    // for net_dir, which extension words may replace.
    const zem_request_data fields = chunk_fields(*this, 0, 0, 0);
    chunk.head = zem_data_head_size(&fields);
    // Extension text room is rounded up to a multiple of 4, as XDR pads strings; for example, a
    // maximum of 1021 gives 1024.
    const long long words_room = (ZEM_EXTENSION_TEXT_MAX + 3) / 4 * 4;
    const long long room = static_cast<long long>(chunk.head) + words_room;
    const long long size = room + buffer_size + zem_data_padding(buffer_size);
    // The sum is computed in long long and checked before the casts to int; a negative head means
    // the fields could not be sized.
    if (chunk.head < 0 || buffer_size < 0 || size > INT_MAX) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_ENCODE_FAILED, "xdr_zem_request_data", 0);
        cause = 0;
        return false;
    }
    chunk.room = static_cast<int>(room);
    chunk.buffer = manager->chunk_buffer(static_cast<int>(size));
    if (!chunk.buffer) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
        cause = ENOMEM;
        return false;
    }
    return true;
}

int CDiskOperations::send_chunk(Chunk &chunk, int n, int final, uint64_t total_size, bool finish_on_final,
                                const zem::ExtensionText *words)
{
    if (final)
        zem_trace("ZEM TRACE: Sending FINAL TRANSFER byte_count=%ld bufsize=%ld", static_cast<long>(n),
                  static_cast<long>(buffer_size));
    // A chunk carries B bytes whatever its length: those past the data are
    // zeros, never what the buffer held from an earlier chunk or transfer.
    const int padded = buffer_size + zem_data_padding(buffer_size);
    // Bytes from n up to B plus padding are zeroed; for example, with B = 1000, no padding and n =
    // 300, bytes 300 to 999 become zeros.
    if (n < padded) std::memset(chunk.data() + n, 0, static_cast<size_t>(padded - n));
    zem_request_data fields = chunk_fields(*this, n, final, total_size);
    // Only the n real bytes are hashed, never the zero fill.
    if (n > 0) digest.update(chunk.data(), static_cast<size_t>(n));
    zem::ExtensionText final_words;
    if (final && digest.active()) {
        // The caller's words are copied so that appending `digest=` leaves them unchanged.
        if (words) final_words = *words;
        const zem::DigestText &value = digest.finish();
        if (value.empty() || !final_words.add("digest", value.view())) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_ENCODE_FAILED, "digest", 0);
            cause = 0;
            return ZEM_OP_ENCODE_FAILED;
        }
        words = &final_words;
    }
    if (words) fields.net_dir = const_cast<char *>(words->c_str());
    // The head is sized again only when net_dir is replaced; it must fit within `room`, or the
    // fields would be written before the start of the buffer.
    const int head = words ? zem_data_head_size(&fields) : chunk.head;
    // The fields end exactly where the data begins, so head plus padded bytes go out as one
    // contiguous block.
    char *start = chunk.data() - head;
    if (head < 0 || head > chunk.room || zem_encode_data_head(&fields, start, head, buffer_size) != head) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_ENCODE_FAILED, "xdr_zem_request_data", 0);
        cause = 0;
        return ZEM_OP_ENCODE_FAILED;
    }
    // `finished` is set before send_data, so it stays set even when the send fails.
    if (final && finish_on_final) finished = 1;
    const int sent = manager->send_data(start, head + padded);
    if (sent != 0) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_SEND_FAILED, sender_name(), sent, 0);
        cause = 0;
        return -1;
    }
    // A chunk with no data bytes takes no slot, which is why an acknowledgement can drive `used`
    // below 0.
    if (n > 0) window.close();
    zem_trace("ZEM TRACE: closed window. Used is now %d", window.used);
    return 0;
}

int CDiskOperations::path_failure(int error, const std::string &shown, int other_report, bool quiet)
{
    switch (error) {
    case ENOENT:
    // A name under a file or one that is too long counts as missing, like ENOENT.
    case ENOTDIR:
    case ENAMETOOLONG:
        if (!quiet) zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_FOUND, shown.c_str(), 0);
        cause = error;
        return ZEM_OP_NOT_FOUND;
    case EXDEV:
        zem_report(ZEM_MSG_ERROR, ZEM_RC_LEAVES_BASE, shown.c_str(), 0);
        cause = ZEM_RC_LEAVES_BASE;
        return ZEM_OP_FAILED;
    case ENXIO:
        // What open says of a socket, or of a FIFO without a reader.
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_A_FILE, shown.c_str(), 0);
        cause = ZEM_RC_NOT_A_FILE;
        return ZEM_OP_FAILED;
    default:
        zem_report(ZEM_MSG_ERROR, other_report, shown.c_str(), 0);
        cause = error;
        return ZEM_OP_FAILED;
    }
}

int CDiskOperations::refuse_if_not_file(int fd, const std::string &shown, uint64_t *size)
{
    struct stat status;
    if (corvel::io().fstat(fd, &status) != 0) {
        cause = errno;
        zem_report(ZEM_MSG_ERROR, ZEM_RC_FILE_OPEN_FAILED, shown.c_str(), 0);
        return ZEM_OP_FAILED;
    }
    // A directory is refused with the ordinary file-open report and cause EISDIR, not as "not a
    // file".
    if (S_ISDIR(status.st_mode)) {
        cause = EISDIR;
        zem_report(ZEM_MSG_ERROR, ZEM_RC_FILE_OPEN_FAILED, shown.c_str(), 0);
        return ZEM_OP_FAILED;
    }
    // Every type other than a regular file or a directory, such as a FIFO, socket or device, ends
    // here.
    if (!S_ISREG(status.st_mode)) {
        cause = ZEM_RC_NOT_A_FILE;
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_A_FILE, shown.c_str(), 0);
        return ZEM_OP_FAILED;
    }
    if (size) *size = static_cast<uint64_t>(status.st_size);
    return 0;
}

std::string directory_of(const char *path)
{
    const char *text = path ? path : "";
    std::vector<char> buffer(std::strlen(text) + 2, '\0');
    // The buffer holds the whole path plus two bytes; if os_get_dir_name reports any failure, the
    // result is ".".
    if (os_get_dir_name(text, buffer.data(), buffer.size()) != OS_STATUS_SUCCESS) return std::string(".");
    return std::string(buffer.data());
}

SpaceCheck::SpaceCheck(const ConfinedPath &where, const char *shown) : directory(directory_of(shown))
{
    // Free space is measured through `where`; `directory` is kept only for reports to name.
    free_bytes = where.free_space();
}
