// One object per transfer in progress: what the request asked for, the one
// path its action works on (resolved by the path policy), its open file or
// stream, its transfer window, its idle stamp and the manager it sends
// through. Created only by the service's find_or_create_operation; owned by
// its request-table entry and destroyed only when the entry goes (the
// service's finish).
#pragma once

#include <cstdint>
#include <string>

#include "extensions/digest.h"
#include "extensions/extension_words.h"
#include "frame/confined_path.h"
#include "service/disk_operation_manager.h"
#include "wire/zem_request_data.h"

// How many data chunks may be out unacknowledged.
struct CTransferWindow {
    int size = 0; // zem_window_size; 0 never sends, negative never fills
    int used = 0; // may fall below 0 (an ack of a chunk that took no slot)

    void close() { ++used; }
    void open() { --used; }
    bool is_full() const { return used == size; }
};

// Operation results shared by the subclasses.
#define ZEM_OP_FINAL_SENT 2
#define ZEM_OP_MORE 1
// A removal that goes on in slices: it answers and ends its transfer itself.
#define ZEM_OP_REMOVING 3
#define ZEM_OP_NOT_FOUND (-47)
#define ZEM_OP_NO_SPACE (-46)
#define ZEM_OP_FAILED (-40)
#define ZEM_OP_ENCODE_FAILED (-50)

class CDiskOperations {
public:
    // record: the request table's copy of the record that opened the
    // transfer, with the requester's own strings; where: its action's path
    // after the path policy. Operations that send (retrieves, prepares,
    // removes, directory stores) get the manager.
    CDiskOperations(const zem_request_data *record, const ConfinedPath &where, IDiskOperationManager *manager);
    // A file store, which sends nothing itself: data and length are the first chunk.
    CDiskOperations(const zem_request_data *record, const ConfinedPath &where, const char *data, int length);
    virtual ~CDiskOperations();
    CDiskOperations(const CDiskOperations &) = delete;
    CDiskOperations &operator=(const CDiskOperations &) = delete;

    // 2: the final data chunk went out in this call; 1: more to send; 0:
    // sending starts later by itself; -47/-46: answered with ZEM_NOT_FOUND /
    // ZEM_NO_SPACE by the dispatcher; any other negative value: answered
    // with ZEM_FAILED. Every failure is reported here first and leaves its
    // cause in `cause`.
    virtual int retrieve() = 0;
    // Opens a window slot for a plain acknowledgement and runs the next
    // burst while there is more to send: the burst's result (2, 1 or a
    // failure as for retrieve), or 0 when nothing was left to send.
    virtual int on_ack(const zem_request_data *ack);
    // Writes the chunk held by set_chunk; 0, or a negative code for the requester.
    virtual int store() = 0;
    virtual int prepare() { return 0; }
    // 0 when removed, else a negative code for the requester; or
    // ZEM_OP_REMOVING when a tree's removal goes on in slices.
    virtual int remove() = 0;
    // Takes the data of a further record of the same request id.
    virtual void set_chunk(const zem_request_data *record);
    // Called before the final store chunk is acknowledged: makes the stored
    // data durable (closes the file, completes the tree). 0, or a negative
    // code after reporting.
    virtual int complete_store() = 0;
    // Drops what a store wrote so far without completing it (bytes that
    // failed their check): the target stays as it was and nothing is kept
    // to be resumed. The transfer is then ended as failed.
    virtual void discard_store() {}
    // True when a store's destination is open and written chunk by chunk
    // (a file): a final chunk that fails to be written there ends the store
    // as a failed completion does.
    virtual bool writes_open_destination() const { return false; }
    // True while the operation works on its own (a .gzl image being made),
    // which counts as activity for the idle purge.
    virtual bool busy() const { return false; }

    // Binds a prepared transfer to the first action that uses it: the kind
    // and the path become that action's.
    bool bind(int bound_action, const ConfinedPath &bound_where);
    // The kind of the transfer: its action and whether it is a tree.
    bool is_tree() const { return (flags & ZEM_FLAG_DIRECTORY) != 0; }
    // False when the path copies could not be allocated.
    bool constructed() const { return constructed_; }

    int32_t request_id;
    int32_t action; // fixed at creation (a prepare's entry takes its first action's kind once)
    int32_t flags;
    char *path = nullptr;      // what a retrieve reads and a remove deletes, as reports name it
    char *dest_path = nullptr; // what a store writes, as reports name it
    int32_t path_len = 0;
    int32_t dest_path_len = 0;
    int32_t offset;
    const char *chunk_data = nullptr;
    int32_t chunk_length = 0;
    int buffer_size = 0; // zem_buffer_size (B) when the transfer was made
    CTransferWindow window;
    int finished = 0;
    IDiskOperationManager *manager = nullptr;

    // The one path this transfer's action works on (path or dest_path as
    // reports name it), confined by the path policy.
    ConfinedPath where;
    // The strings a data chunk echoes: the requester's own, as it sent them
    // in the record that opened the transfer; never the host's paths.
    std::string echo_source, echo_destination, echo_net_dir;
    // When a record last reached the transfer, on the service's purge clock.
    int64_t last_seen = 0;
    // Counted among the service's tree transfers until it ends.
    bool holds_tree_slot = false;
    // The cause of the last failure for the `offset` of a status reply or a
    // failed acknowledgement: an errno
    // value of the failing call, a negative report code of a refusal, or 0.
    int cause = 0;
    // The transfer's end-to-end digest, as the record that opened it asked
    // (ZEM_FLAG_DIGEST; later records cannot change it): of the data bytes
    // a retrieve sends, or of those a store takes for writing.
    zem::Digest digest;

    // Starts the digest anew for a pass over the source: false after
    // reporting -51991.
    bool begin_digest();
    // Store: hashes the chunk held by set_chunk, in the order chunks arrive.
    void digest_chunk();
    // Store: compares the digest of the bytes taken with the `digest=` word
    // of the chunk's net_dir: a file's final chunk, or every chunk of a
    // tree, whose files go in place while its chunks still come (the digest
    // of the bytes up to and with that chunk, checked before the extraction
    // takes them). 0 when they match or no digest was asked for;
    // ZEM_RC_DIGEST_MISMATCH after reporting it with the destination (also
    // for a missing or malformed word); ZEM_OP_FAILED with cause ENOMEM when
    // a tree's digest cannot be read.
    int check_store_digest(const char *net_dir);

protected:
    // The burst that on_ack runs while the operation is not finished.
    virtual int burst() = 0;

    // A data chunk in the manager's chunk buffer: its data is read at
    // `room`, and the record's fields are encoded right in front of it, so
    // that a chunk is neither copied nor allocated on its way out. The room
    // holds the fields with the longest net_dir a chunk of the transfer may
    // carry (its echo, or extension words).
    struct Chunk {
        char *buffer = nullptr;
        int room = 0; // where the data starts
        int head = 0; // bytes of the fields with the echoed net_dir
        char *data() const { return buffer + room; }
    };
    // Readies the chunk buffer for this transfer's chunks: false after
    // reporting -51991 (or -51993 when there is no manager to send through).
    bool begin_chunk(Chunk &chunk);
    // Sends the chunk whose first n data bytes were read: the rest of its B
    // bytes go out as zeros. Closes a window slot for a chunk with bytes.
    // With finish_on_final, `finished` is set once a final chunk has been
    // encoded, before it is handed over. The n bytes join the digest; a
    // final chunk of a digested transfer carries `digest=` after `words`.
    // A chunk with words carries them in net_dir instead of the echo.
    // 0 when sent; -50 or -1 after reporting.
    int send_chunk(Chunk &chunk, int n, int final, uint64_t total_size, bool finish_on_final,
                   const zem::ExtensionText *words = nullptr);
    // The sender named in a failed-send report.
    virtual const char *sender_name() const = 0;
    // Reports a path that could not be resolved or opened (errno `error`)
    // and gives the result: -47 for a path that is not there (missing, under
    // a file, or a name too long; reported unless quiet),
    // -40 for a refusal (-51986 out of the base, -51987 not a file) or
    // another failure (`other_report` with the path). Sets `cause`.
    int path_failure(int error, const std::string &shown, int other_report, bool quiet);
    // Refuses an open descriptor that is not a regular file: -51987 (FIFO,
    // socket, device) or EISDIR for a directory. 0 for a regular file.
    int refuse_if_not_file(int fd, const std::string &shown, uint64_t *size);

private:
    void copy_identity(const zem_request_data *record);
    bool set_reported_paths();
    bool constructed_ = true;
};

// The directory part of path ("." when it has none).
std::string directory_of(const char *path);

// Free space where a destination lies, and the directory reports name.
struct SpaceCheck {
    SpaceCheck(const ConfinedPath &where, const char *shown);
    std::string directory;
    uint64_t free_bytes;
};
