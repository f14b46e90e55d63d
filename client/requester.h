// zem::Requester: the requester side of the zem protocol. It stores,
// retrieves, removes and measures files and trees through a running
// zem-host, one operation at a time.
//
// Every operation uses a request id of its own. A store keeps at most
// `window` chunks unacknowledged and fails on the first negative
// acknowledgement; a retrieve acknowledges every data chunk, checks the bytes
// received against the size the host announced, and shows its file under the
// final name only when it is complete. No answer within `timeout` ends an
// operation with ErrorKind::timeout, never a hang. After a failure the
// requester asks the host to drop what it still holds for the request.
//
// A Requester is not thread-safe: use one per thread.
#pragma once

#include "client/result.h"
#include "client/channels.h"
#include "client/nats_options.h"
#include "client/transport.h"
#include "extensions/digest.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct zem_request_data;

namespace zem {

class CommitBatch;

class ChunkSource;
class ChunkSink;
class DecodedRecord;
struct LocalTarget;
struct LocalTreeFile;

// Called while data moves: bytes done so far and the total (0 while unknown).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct RequesterOptions {
    std::string url;             // tcp://HOST:PORT or nats://HOST:PORT; empty: tcp://127.0.0.1 default port
    std::string subject;         // the host's zem_ps_subject; empty for none
    // The chunk size of stores. 0: the host's zem_buffer_size, as it
    // announces it (7168 when it does not); above it is refused, as the host
    // could not read such chunks.
    int buffer_size = 0;
    // Store chunks sent ahead of their acknowledgements. 0: the host's
    // zem_window_size, as it announces it (20 when it does not), or as
    // many chunks as make 1 MiB when that is more.
    int window = 0;
    std::chrono::milliseconds timeout{30000}; // longest wait for any answer
    // File holding the secret a tcp host may ask for (empty: none); read
    // when connecting. NATS uses the server's own credentials instead.
    std::string secret_file;
    // TLS, credentials and inbox prefix for a NATS server; refused with a
    // tcp URL (the environment's fallbacks are ignored there).
    NatsOptions nats;
    // When set and it becomes true, a waiting operation ends within a fifth
    // of a second with ErrorKind::interrupted, cleaning up as after a failure.
    const std::atomic<bool> *cancel = nullptr;
};

struct TransferOptions {
    bool quiet = false;          // the host does not report a missing source
    bool local_paths = false;    // the remote paths are the host's own, not mapped onto its base
    bool temp_base = false;      // the remote paths are mapped onto the host's temp directory
    bool append = false;         // put: append to the remote file; get: append to the local file
    std::uint64_t offset = 0;    // put: send the local file from this byte on, appended;
                                 // get: receive the remote file from this byte on
    bool resume = false;         // put: go on with the part the host kept, when it is a true start of
                                 // the file; put of a tree: leave out the files the host holds as
                                 // sending them would make them; get: offset = local size, appending
    bool gzl = false;            // get: receive the host's gzip image of the file ("REMOTE.gzl")
    bool preserve = false;       // put: the file keeps its permission bits and modification time exactly
    CommitBatch *batch = nullptr; // get: the file is synced and put in place with this batch's others
    // put and get: the end-to-end check of the bytes (ZEM_FLAG_DIGEST); a
    // mismatch fails with ErrorKind::integrity and replaces nothing.
    DigestAlgorithm digest = DigestAlgorithm::xxh3_128;
    ProgressFn progress;
    // Told what the requester does on its own account ("the kept part
    // differs from the host's file: starting again"); may be empty.
    std::function<void(const std::string &text)> notice;
};

class Requester {
public:
    // Connects to the host that `options.url` names. Null with `result` set
    // (usage for a bad URL or option, connection when it is unreachable).
    static std::unique_ptr<Requester> connect(const RequesterOptions &options, Result &result);
    // Over a transport already connected (tests, embedding).
    static std::unique_ptr<Requester> over(std::unique_ptr<Transport> transport,
                                           const RequesterOptions &options, Result &result);
    ~Requester();
    Requester(const Requester &) = delete;
    Requester &operator=(const Requester &) = delete;

    // Where things go follows cp and scp (destination.h). A store of LOCAL
    // ("-": standard input) to a REMOTE ending in '/', or to an existing
    // folder on the host, writes REMOTE/<name of LOCAL>; a tree goes to
    // REMOTE/<name> when REMOTE is an existing folder, else becomes REMOTE.
    // A retrieve into an existing folder or a LOCAL ending in '/' writes
    // LOCAL/<name of REMOTE>; "-" is standard output. Result::where says
    // where the data went.
    Result put_file(const std::string &local, const std::string &remote, const TransferOptions &options);
    Result get_file(const std::string &remote, const std::string &local, const TransferOptions &options);
    Result put_tree(const std::string &local, const std::string &remote, const TransferOptions &options);
    Result get_tree(const std::string &remote, const std::string &local, const TransferOptions &options);

    // What get_files tells of each file, in the order given: `started(i)`
    // when file i becomes the first one not yet reported (the progress
    // function it returns, which may be empty, gets its bytes from then
    // on), `ended(i, result, seconds)` once it and every file before it
    // have ended.
    struct FileEvents {
        std::function<ProgressFn(std::size_t index)> started;
        std::function<void(std::size_t index, const Result &result, double seconds)> ended;
    };
    // Retrieves each remote file as get_file would into `local`, with up to
    // `depth` of them requested at once over this connection, so that the
    // host reads the next files while this side writes the last. After a
    // failure that ends the run (ends_run) no further file starts.
    void get_files(const std::vector<std::string> &remotes, const std::string &local, const TransferOptions &options,
                   const FileEvents &events, int depth = kFilesInFlight);
    static constexpr int kFilesInFlight = 8;
    Result remove(const std::string &remote, bool tree, const TransferOptions &options);
    // The size in `total_size` of the result.
    Result disk_usage(const std::string &remote, bool tree, const TransferOptions &options);

    // The id the last operation used.
    std::int32_t last_request_id() const { return last_id_; }
    // The chunk size of stores, as agreed with the host when connecting.
    int chunk_size() const { return chunk_size_; }
    // The store window, as agreed with the host when connecting.
    int window() const { return window_; }

private:
    Requester(std::unique_ptr<Transport> transport, const RequesterOptions &options);

    struct Request;   // the fields of one request record
    struct Retrieval; // a retrieve between the chunks of the host
    std::int32_t next_request_id();
    // A retrieve whose kept part (--resume) differs from the host's file:
    // the part is given up and the file retrieved from its start. False
    // with `outcome` set when that cannot be done.
    bool restart_retrieve(Retrieval &r, Result &outcome);
    int request_flags(const TransferOptions &options, bool tree) const;

    Result send_record(const std::string &channel, const zem_request_data &record);
    Result send_control(std::int32_t id, int action);
    // The next message of request `id` on the data or reply channel.
    Result receive_for(std::int32_t id, bool &on_data, DecodedRecord &record);
    // The next message of a request among ids first to last; `id` says which.
    Result receive_among(std::int32_t first, std::int32_t last, std::int32_t &id, bool &on_data,
                         DecodedRecord &record);
    // Sends a one-reply request (remove, disk usage) and waits for its reply.
    Result ask(std::int32_t action, const std::string &remote, std::int32_t flags, DecodedRecord &reply);

    // Agrees on the chunk size and the store window with what the host announced.
    Result agree_chunk_size();
    Result put_file_to(const std::string &local, const std::string &destination, const TransferOptions &options);
    // Where a resumed store of local to destination goes on: the size of
    // the part the host keeps when it is a true start of local, else 0
    // (with a notice why).
    Result resume_point(const std::string &local, const std::string &destination, const TransferOptions &options,
                        std::uint64_t &at);
    Result store(const Request &request, ChunkSource &source, std::uint64_t total, const ProgressFn &progress);
    // The files of the local tree that a resumed tree store to the folder
    // `destination` leaves out (tree_resume.cpp): those whose copy on the
    // host has their size, digest, permission bits and modification time.
    // A host that cannot tell leaves none out (with a notice why).
    Result tree_files_on_host(const std::string &local, const std::string &destination,
                              const TransferOptions &options, std::vector<LocalTreeFile> &on_host);
    // Where a retrieve of remote into local goes, then its sink and request.
    Result locate_get(const std::string &remote, const std::string &local, const TransferOptions &options,
                      Retrieval &r, LocalTarget &target);
    Result open_get(const LocalTarget &target, const TransferOptions &options, Retrieval &r);
    Result start_retrieve(Retrieval &r);
    // Handles one message of the retrieve; true once it has ended, with
    // `outcome` set.
    bool retrieve_step(Retrieval &r, bool on_data, DecodedRecord &chunk, Result &outcome);
    // Ends a retrieve that did not complete (ChunkSink::abort), and the request.
    Result abandon_retrieve(Retrieval &r, Result result, bool resumable = true);
    // One retrieve from its request to its end.
    Result retrieve(Retrieval &r);
    // A retrieve whose request has left, to its end.
    Result finish_retrieve(Retrieval &r);
    Result fail(std::int32_t id, Result result);

    std::unique_ptr<Transport> transport_;
    RequesterOptions options_;
    Channels channels_;
    int chunk_size_ = 0;
    int window_ = 0;
    std::int32_t next_id_;
    std::int32_t last_id_ = 0;
    // While several requests move at once: the oldest, whose messages and
    // those of the ones after it the transport keeps (0: the newest only).
    std::int32_t keep_from_ = 0;
    // Retrieves started so far: their order, where ids may wrap.
    std::uint64_t retrieves_started_ = 0;
};

} // namespace zem
