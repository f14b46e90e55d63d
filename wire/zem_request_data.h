/*
 * The one record of every message, its actions and flags, and its XDR
 * encoding. The bytes on the wire are those of the 32-bit original: 4-byte
 * XDR ints for the numbers, total_size as two unsigned halves (low first).
 */
#ifndef ZEM_WIRE_REQUEST_DATA_H
#define ZEM_WIRE_REQUEST_DATA_H

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zem_actions_e {
    ZEM_STORE = 0,
    ZEM_RETRIEVE = 1,
    ZEM_REMOVE = 2,
    ZEM_DISK_USAGE = 3,
    ZEM_PREPARE = 4,
    ZEM_ACK = 5,
    ZEM_TERMINATE = 7,
    ZEM_NOT_FOUND = 8,
    ZEM_NO_SPACE = 9,
    ZEM_FAILED = 10
} zem_actions_e;

#define ZEM_FLAG_DIRECTORY 0x1
#define ZEM_FLAG_GZL 0x20
#define ZEM_FLAG_QUIET 0x80
#define ZEM_FLAG_LOCAL_PATH 0x100
/* Maps the path beneath the folder the host attribute zem_temp_base names;
 * a host that names none refuses the request with -51962 (never the host's
 * own temporary directory, which holds other programs' files). */
#define ZEM_FLAG_TEMP_BASE 0x400

/*
 * Extensions of zem's own. A peer that follows the original protocol never
 * sets these bits, so it never receives what they ask for; a host of the
 * original protocol carries bits it does not know and ignores them, and a
 * requester sees that by the absence of the words below.
 *
 * Extension words travel in `net_dir`, which the original protocol fills
 * with the sender's netdir_path and no receiver reads: `key=value` words
 * separated by single spaces, at most ZEM_EXTENSION_TEXT_MAX bytes. A
 * receiver takes the words it knows and ignores any other text (an original
 * host's data chunks carry a path there, which names no known key).
 *
 * ZEM_FLAG_DIGEST (store or retrieve, file or tree): the transfer is checked
 * end to end with XXH3-128, or with SHA-256 when ZEM_FLAG_DIGEST_SHA256 is
 * set beside it. A value is `xxh3:` or `sha256:` and the digest in
 * lower-case hex (32 or 64 digits).
 *  - Retrieve: the final data chunk carries `digest=ALG:HEX`, the digest of
 *    the data bytes of all the chunks of the transfer (from `offset` on; for
 *    a tree, of its archive stream), computed over the bytes the host read.
 *    A file retrieve with `offset` > 0 carries `prefix=ALG:HEX` in its first
 *    data chunk: the digest of the file's bytes before `offset`, so that a
 *    requester that resumes checks what it kept before it takes more.
 *  - Store: the requester's final chunk carries `digest=ALG:HEX` of the data
 *    bytes of all the chunks it sent. The host compares it with the bytes it
 *    wrote before it completes the store; a mismatch, or a final chunk
 *    without the word, answers the final chunk with ZEM_RC_DIGEST_MISMATCH
 *    in `action` (`final` 1) and the target is not replaced. A tree store
 *    (ZEM_FLAG_DIRECTORY), whose files go in place while its chunks still
 *    come, carries `digest=` in every chunk: the digest of the data bytes
 *    of the chunks up to and with that one. The host checks each chunk
 *    before its bytes reach the extraction; a mismatch or a missing word
 *    ends the store there with ZEM_RC_DIGEST_MISMATCH (`final` 1), so that
 *    no file of changed bytes is ever put in place. The final
 *    ZEM_ACK of a checked store carries the digest's flags in `flags`
 *    (a host of the original protocol answers 0 there), so that the
 *    requester knows the bytes were checked.
 *  - Disk usage of a file (without ZEM_FLAG_PART; a tree's measurement,
 *    ZEM_FLAG_DIRECTORY, ignores the flag): the reply's total_size is the
 *    file's size and its net_dir carries `digest=ALG:HEX` of the file's
 *    bytes, both of the same bytes, so that a requester can tell whether
 *    the host's copy equals its own without sending it. A non-empty
 *    `destination` names the file below the folder `source` the way a
 *    tree store writes it: `source` resolves as any request path, then
 *    the components of `destination` ('/'-separated; none empty, "." or
 *    "..", else ZEM_FAILED with the cause EINVAL) without following a
 *    link (one on the way answers ZEM_NOT_FOUND). A folder is refused
 *    with ZEM_FAILED and the cause EISDIR, anything else that is not a
 *    regular file with -51987; a missing file is ZEM_NOT_FOUND, as without
 *    the flag. A host of the original protocol measures `source` and
 *    sends no digest: the requester cannot compare then.
 *
 * ZEM_FLAG_ATTRIBUTES (store or retrieve of a file, disk usage of a file):
 *  - Store: the first chunk carries `mode=OCTAL`, the source's permission
 *    bits (only 0777 of them are ever applied), and with `exact=1` also
 *    `mtime=SECONDS.NANOSECONDS`. A new file gets the mode less the host's
 *    umask; with `exact=1` the mode as given and the modification time. A
 *    replaced file keeps its own mode and owner unless `exact=1`. Without
 *    the flag a new file gets 0666 less the umask and a replaced file keeps
 *    its mode and owner.
 *  - Retrieve: the first data chunk carries `mode=OCTAL mtime=S.N` of the
 *    source file.
 *  - Disk usage of a regular file (without ZEM_FLAG_PART or
 *    ZEM_FLAG_DIRECTORY): the reply carries `mode=OCTAL mtime=S.N` of the
 *    file beside its size.
 *
 * ZEM_FLAG_PART (disk usage or store of a file): the part a replacing store
 * keeps. A replacing store (offset 0) writes a hidden part beside its target
 * (".NAME.zem-part") and renames it over the target only when it is whole;
 * a store that ends before its final chunk leaves the part for
 * zem_part_keep_hours (24 by default), one that fails on the host removes it.
 *  - Disk usage: measures the part a store to `source` keeps instead of
 *    `source`: the reply's total_size is its size and its net_dir carries
 *    `part=1` (with ZEM_FLAG_DIGEST also `digest=ALG:HEX` of the part's
 *    bytes). No part: ZEM_NOT_FOUND. A host of the original protocol
 *    measures `source` itself and sends no `part=1`: then nothing is kept.
 *  - Store: the chunks go on with the kept part at byte `total_size` of the
 *    first record (`offset` 0; what lies beyond is cut off), and the final
 *    chunk renames it over the target as any replacing store does. No part,
 *    a part that another store writes now, or a part shorter than
 *    `total_size` answers the first chunk with ZEM_FAILED's code -40 and the
 *    cause ENOENT, EBUSY or ERANGE in `offset`: the requester starts afresh.
 *    Only a requester that saw `part=1` sends this (a host of the original
 *    protocol would take the chunks for the whole file).
 */
/*
 * ZEM_FLAG_CONTINUES (store): set by a requester on every chunk of a store
 * after its first, never on the first. A host that holds no transfer for
 * the chunk's id (it ended it: it saw nothing of it for too long, or had to
 * make room) refuses such a chunk with ZEM_RC_TRANSFER_ENDED in `action`
 * (`final` 0) instead of taking it for the start of a new store, which
 * would write the file anew from that chunk on and call it whole. A peer of
 * the original protocol never sets the bit, so its chunks are taken as
 * before and it never receives this refusal; a host of the original
 * protocol ignores the bit.
 *
 * ZEM_RC_HOST_BUSY: a NATS host that holds as many transfers as it may, all
 * of them still running, refuses a request that would start another one
 * with this code, in the refusal form of its action (a store's or remove's
 * acknowledgement carries it in `action`; a retrieve or disk usage gets
 * ZEM_FAILED with it in `offset`). Transfers that run are never ended to
 * make room. The refusal uses the forms of the original protocol.
 */
#define ZEM_FLAG_CONTINUES 0x10000
#define ZEM_RC_TRANSFER_ENDED (-51960)
#define ZEM_RC_HOST_BUSY (-51959)
#define ZEM_FLAG_DIGEST 0x1000
#define ZEM_FLAG_DIGEST_SHA256 0x2000
#define ZEM_FLAG_ATTRIBUTES 0x4000
#define ZEM_FLAG_PART 0x8000
#define ZEM_EXTENSION_TEXT_MAX 512
/* The longest net_dir a host takes: a path's worth. Data chunks echo the
 * net_dir of the record that opened their transfer, so a longer one is
 * answered as a record that does not decode (-51997). */
#define ZEM_NET_DIR_MAX 4096
/* The answer to a store whose bytes do not match the requester's digest. */
#define ZEM_RC_DIGEST_MISMATCH (-51965)

typedef struct zem_request_data {
    int32_t request_id;
    int32_t action; /* a zem_actions_e, or a negative failure code in an ack reply */
    int32_t flags;
    char *source;
    char *destination;
    char *net_dir;
    /* Requests and data chunks: the position (a retrieve's start; a
     * store's append switch). Status replies (ZEM_NOT_FOUND, ZEM_NO_SPACE,
     * ZEM_FAILED) and acknowledgements with a negative failure code in
     * action: the cause of the failure, 0 when none is known, a
     * positive errno value of the failing system call (EISDIR, ENOTDIR,
     * EACCES, ...), or the negative report code of a refusal (-51970 path
     * refused, -51984 host paths not allowed, -51986 path leads out of the
     * served directory, -51987 not a regular file, -51966 record of another
     * kind); peers that do not know it ignore it. A request that cannot be
     * decoded whole (malformed, or no memory left for its strings) whose id
     * and action can be read gets its action's failure answer with the code
     * -51997. */
    int32_t offset;
    int32_t length; /* valid bytes at the start of data */
    int32_t final;
    uint64_t total_size;
    char *data;
    void *operation; /* the request table's copy only; never encoded */
} zem_request_data;

/* Every encoded record without strings or data takes this many bytes. */
#define ZEM_RECORD_FIXED_BYTES 48
/* Buffer that replies (no strings, no data) are encoded into. */
#define ZEM_REPLY_BUFFER_BYTES 56

/* The codec with an explicit chunk size B (buffer_size); the stream's
 * direction decides the work. Returns nonzero on success, 0 on failure.
 *
 * Encoding: a null string goes out as the empty string (the record is not
 * changed); a null data as count 0; a non-null data as count B followed by
 * exactly B bytes read from it, whatever length says, so data must point at
 * B readable bytes. Fails with a negative B and non-null data.
 *
 * Decoding: into a zeroed record (a string or data pointer that is already
 * set fails the decode, nothing is written through it). Strings arrive
 * NUL-terminated, an empty one as "" (never null); a data count of 0 leaves
 * data null, a count above B fails. On a memory stream a string or byte
 * count larger than the bytes left fails before anything is allocated; on
 * other streams a block grows with the bytes that arrive (at most twice
 * those, from a first 64 KiB). Blocks come from maw_malloc. A failed decode releases what it allocated and leaves
 * the pointers null; a later XDR_FREE is harmless.
 *
 * XDR_FREE (xdr_free): releases the strings and data and nulls them; the
 * record itself and operation are left alone. */
bool_t xdr_zem_request_data_sized(XDR *xdrs, zem_request_data *record, int buffer_size);

/* Encodes the record into buffer (size bytes) with chunk size B. Returns the
 * number of bytes produced (the bytes to send), or -1 when the record does
 * not fit or cannot be encoded. */
int zem_encode_record(const zem_request_data *record, char *buffer, int size,
                      int buffer_size);

/* Decodes a message of length bytes into record, which this zeroes first.
 * Returns 0 on success; -1 when the message is not a valid record for chunk
 * size B, and then the record holds nothing to release. Release a decoded
 * record with zem_release_decoded (or xdr_free with the codec). */
int zem_decode_record(const void *message, int length, zem_request_data *record,
                      int buffer_size);

/* Releases the strings and data of a decoded record and nulls them (what
 * xdr_free does, without needing B); null is ignored. */
void zem_release_decoded(zem_request_data *record);

/* Decodes like zem_decode_record, except that the data is not copied: a
 * non-zero count leaves data pointing into message at the data's first
 * byte (message must be a memory block that outlives the record; it is
 * never written), a count of 0 leaves it null. *data_count (when not null)
 * receives the count the message carried, which may exceed length; 0 on
 * failure. Strings are allocated as by zem_decode_record. Returns 0, or -1
 * with nothing to release. Release with zem_release_in_place, never with
 * zem_release_decoded or xdr_free (data is not a block of its own). */
int zem_decode_record_in_place(const void *message, int length, zem_request_data *record,
                               int buffer_size, int *data_count);

/* Reads the request id and the action at the head of a message that may
 * not decode whole (one that is malformed, or whose strings could not be
 * allocated), so that its requester can still be answered. Returns 0, or -1
 * when the message is too short for them. */
int zem_peek_record_head(const void *message, int length, int32_t *request_id, int32_t *action);

/* Releases the strings of a record decoded in place and nulls them and
 * data; null is ignored. */
void zem_release_in_place(zem_request_data *record);

/* Encodes the fields of a data record that come before its data, and the
 * data count B, into buffer (size bytes): the bytes zem_encode_record
 * produces for the record up to its data. The B data bytes belong right
 * after them, followed by zem_data_padding(B) zero bytes; together they are
 * the record zem_encode_record would make from the same data (record->data
 * is not read). Returns the number of bytes produced, or -1 when they do
 * not fit, B is negative or an argument is null. */
int zem_encode_data_head(const zem_request_data *record, char *buffer, int size,
                         int buffer_size);

/* The number of bytes zem_encode_data_head produces for the record: the
 * fixed fields and its three strings (a null string as the empty one), so
 * that a head can be placed to end where the data already lies. -1 when
 * record is null or the sum does not fit an int. */
int zem_data_head_size(const zem_request_data *record);

/* Zero bytes that follow B data bytes on the wire (0 to 3). */
int zem_data_padding(int buffer_size);

/* Largest encoding of a data record whose strings have these lengths (-1
 * for a null string) with chunk size B: a data chunk's encode buffer. Counts
 * 1 byte for a null or empty source or destination, strlen + 1 for net_dir
 * (1 when null), then B + 59 (48 fixed bytes and the padding). Returns -1
 * for a length below -1, a negative B, or a sum that does not fit an int. */
int zem_encoded_size_bound(int source_len, int destination_len, int net_dir_len,
                           int buffer_size);

/* A new record (maw_malloc) with the same numbers, its own copies of the
 * non-null strings (maw_malloc; a null string stays null), and data and
 * operation copied as pointers: data stays borrowed from the original.
 * Null when record is null or an allocation fails (nothing is kept then). */
zem_request_data *zem_request_data_copy(const zem_request_data *record);
/* Releases a copy (null is ignored); never data nor operation. */
void zem_request_data_free(zem_request_data *record);

#ifdef __cplusplus
}
#endif
#endif
