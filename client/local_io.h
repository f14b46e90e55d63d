// The requester's side of the disk: what a store reads and what a retrieve
// writes. A retrieved file appears under its name only once it is complete,
// and nothing a retrieve does, whether it completes, fails or is cut off,
// shortens or removes what was on the disk before it began.
#pragma once

#include "client/result.h"
#include "client/tree_files.h"
#include "extensions/digest.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace zem {

class CommitBatch;

// The bytes a store sends, read in whole chunks.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    // Fills `buffer` with up to `size` bytes; fewer only at the end. Returns
    // the count (0 at the end) or -1 with `error` set.
    virtual int read(std::uint8_t *buffer, int size, Result &error) = 0;
};

// Where a retrieve puts the bytes it receives.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    virtual Result write(const std::uint8_t *data, std::size_t size) = 0;
    // Makes the received bytes durable and visible under the final name.
    virtual Result commit() = 0;
    // Ends a retrieve that did not complete. `resumable`: what arrived is a
    // true part of the remote file (the transfer was cut off or failed
    // there), so a sink that keeps parts keeps it for --resume; otherwise
    // the destination returns to what it was before the retrieve. Returns a
    // sentence on what stays behind for the user, or "".
    virtual std::string abort(bool resumable) = 0;
    // The file whose first bytes were kept from before this retrieve
    // (--resume), or "" when nothing was kept.
    virtual std::string kept_path() const { return {}; }
    // The remote file's permission bits and time, as the host sent them: a
    // file the sink makes anew gets the bits less the umask, or with `exact`
    // the bits and the time as they are. Sinks that write no new file
    // ignore them.
    virtual void set_source_attributes(unsigned mode, const struct timespec *mtime, bool exact) {
        (void)mode, (void)mtime, (void)exact;
    }
};

// A regular file from byte `offset` on; `size` receives the bytes to send.
std::unique_ptr<ChunkSource> open_file_source(const std::string &path, std::uint64_t offset,
                                              std::uint64_t &size, Result &error);
// Standard input, to its end; its size is not known beforehand.
std::unique_ptr<ChunkSource> open_stdin_source();
// The tar stream of a directory tree; `size` receives its exact length.
// The files of `omit` are left out of it while each is still as listed
// there (a resumed store: the host holds them already).
std::unique_ptr<ChunkSource> open_tree_source(const std::string &directory, std::uint64_t &size,
                                              Result &error, const std::vector<LocalTreeFile> &omit = {});

// The folder that holds `path`: "." for a bare name, "/" at the root.
std::string parent_of(const std::string &path);
// Syncs a folder, so that the names made in it last.
void sync_directory(const std::string &directory);

// The file a retrieve into `path` writes until it is complete: the hidden
// ".NAME.zem-partial" beside it.
std::string partial_name(const std::string &path);

// A file retrieve into `path` by way of its partial file, which is renamed
// over `path` when complete (taking the mode of the file it replaces). A
// retrieve that is cut off or fails on the host's side keeps the partial
// file; with `resume` an existing partial file is continued and `have` is
// its size (0 when there is none), without it the partial file starts
// anew. The partial file is locked while written: a second zem writing the
// same one is refused. Never follows a link in the partial file's place.
// With `batch` the complete file is synced and renamed with the batch.
std::unique_ptr<ChunkSink> partial_file_sink(const std::string &path, bool resume, std::uint64_t &have,
                                             Result &error, CommitBatch *batch = nullptr);
// Appends to `path` itself (made when missing); `have` is its size before.
// With `keep_on_failure` (--resume) what arrived before a resumable failure
// stays; otherwise (--append) a failure cuts the file back to `have`.
std::unique_ptr<ChunkSink> append_file_sink(const std::string &path, bool keep_on_failure, std::uint64_t &have,
                                            Result &error);
// Writes as the bytes arrive: to `descriptor` when it is not -1 (standard
// output, or another open descriptor `path` names), else to the FIFO or
// character device `path`, opened for writing (a FIFO waits for its reader).
std::unique_ptr<ChunkSink> stream_sink(const std::string &path, int descriptor, Result &error);
// Extracts a tar stream into the folder `directory`: a new one is built
// under a temporary name beside it and renamed into place when whole; an
// existing one (`existing`) gets the tree built in a hidden folder inside
// it, then moved in entry by entry, each file replaced at once, a folder
// present on both sides merged. A failed retrieve changes nothing.
std::unique_ptr<ChunkSink> tree_sink(const std::string &directory, bool existing, Result &error);

// Hashes the first `bytes` bytes of the local file `path` into `digest`
// (without following a link in its place).
Result digest_file_start(const std::string &path, std::uint64_t bytes, Digest &digest);

// Size of a local regular file; false when it does not exist.
bool local_file_size(const std::string &path, std::uint64_t &size);

} // namespace zem
