#include "client/requester.h"

#include "client/commit_batch.h"

#include "client/causes.h"
#include "client/destination.h"
#include "client/local_io.h"
#include "client/nats_loader.h"
#include "client/record_codec.h"
#include "client/tcp_transport.h"
#include "client/transport_url.h"
#include "extensions/extension_words.h"
#include "extensions/file_attributes.h"
#include "wire/zem_request_data.h"
#include "zem/tcp_secret.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <sys/stat.h>

namespace zem {
namespace {

constexpr int kMaxBufferSize = 16 * 1024 * 1024;
// The chunk size of a host that does not announce its own.
constexpr int kDefaultBufferSize = 7168;
// The store window of a host that does not announce its own, and the
// largest announced or covering one taken (each chunk in flight costs an
// entry here).
constexpr int kDefaultWindow = 20;
constexpr int kMaxAnnouncedWindow = 65536;
// Unless told otherwise a store keeps at least this many bytes in flight,
// whatever smaller window the host announces (the host's window is how many
// chunks of a retrieve it sends ahead): 20 chunks of 7168 bytes leave a
// store waiting on acknowledgements most of the time (bench/README.md).
constexpr int kStoreBytesInFlight = 1024 * 1024;

// What a failed transport call means for the requester: a host's refusal
// is a failure, a server's refusals have kinds of their own, anything else
// is a broken connection.
ErrorKind failure_kind(TransportStatus::Kind kind) {
    switch (kind) {
    case TransportStatus::timeout: return ErrorKind::timeout;
    case TransportStatus::refused: return ErrorKind::failed;
    case TransportStatus::authentication: return ErrorKind::authentication;
    case TransportStatus::authorization: return ErrorKind::authorization;
    case TransportStatus::tls: return ErrorKind::tls;
    case TransportStatus::no_host: return ErrorKind::no_host;
    case TransportStatus::ok:
    case TransportStatus::closed: break;
    }
    return ErrorKind::connection;
}

Result transport_failure(const Transport &transport, const TransportStatus &status) {
    return Result::error(failure_kind(status.kind), transport.peer() + ": " + status.text);
}

Result check_options(const RequesterOptions &options) {
    if (options.buffer_size < 0 || options.buffer_size > kMaxBufferSize)
        return Result::error(ErrorKind::usage, "the buffer size must be from 1 to 16777216 bytes");
    if (options.window < 0) return Result::error(ErrorKind::usage, "the window must be at least 1");
    if (options.timeout.count() <= 0) return Result::error(ErrorKind::usage, "the timeout must be positive");
    return {};
}

// The name a local path gives what it names on the host: its last
// component, or the folder's own name for "." and "..".
std::string local_name(const std::string &path) {
    std::string name = last_component(path);
    if (name == "." || name == ".." || name.empty()) {
        if (char *real = ::realpath(path.c_str(), nullptr)) {
            name = last_component(real);
            std::free(real);
        }
    }
    return name;
}

bool exists_locally(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

struct Requester::Request {
    std::int32_t id = 0;
    int action = 0;
    int flags = 0;
    std::string source;
    std::string destination;
    std::int32_t offset = 0;
    std::uint64_t start = 0; // retrieve: the byte the data starts at
    std::uint64_t part_at = 0; // store with ZEM_FLAG_PART: where the chunks go on with the host's part
    ExtensionText first_words; // store: the extension words of the first chunk
    std::string what;        // the remote path, for messages
    DigestAlgorithm digest = DigestAlgorithm::none; // the end-to-end check asked for
};

namespace {

// Room in front of a chunk's data for its fields with the longest net_dir
// a chunk may carry: the fields of `record` and extension words.
int head_room(const zem_request_data &record) {
    const int head = zem_data_head_size(&record);
    return head < 0 ? -1 : head + (ZEM_EXTENSION_TEXT_MAX + 3) / 4 * 4;
}

// The digest word of a final chunk as the host sent it.
ExtensionWord digest_word(const zem_request_data &chunk, const char *key) {
    return ExtensionWords(chunk.net_dir).find(key);
}

} // namespace

std::unique_ptr<Requester> Requester::connect(const RequesterOptions &options, Result &result) {
    result = check_options(options);
    if (!result) return nullptr;
    TransportUrl url;
    std::string error;
    if (!parse_transport_url(options.url, url, error)) {
        result = Result::error(ErrorKind::usage, error);
        return nullptr;
    }
    if (url.scheme == TransportUrl::nats) {
        NatsOpening opening;
        open_nats_transport(options.url, options.nats, options.timeout, opening);
        if (!opening.usage_error.empty()) {
            result = Result::error(ErrorKind::usage, opening.usage_error);
            return nullptr;
        }
        if (!opening.transport) {
            result = Result::error(failure_kind(opening.status.kind), opening.status.text);
            return nullptr;
        }
        return over(std::move(opening.transport), options, result);
    }
    if (options.nats.given()) {
        result = Result::error(ErrorKind::usage,
                               "TLS, NATS credentials and --inbox-prefix apply to nats:// and tls:// URLs; " +
                                   url.url + " is the host's own TCP transport");
        return nullptr;
    }
    std::string secret;
    if (!options.secret_file.empty()) {
        auto file = tcp::read_secret_file(options.secret_file);
        if (!file.error.empty()) {
            result = Result::error(ErrorKind::usage, file.error);
            return nullptr;
        }
        secret = std::move(file.secret);
    }
    TransportStatus status;
    std::unique_ptr<Transport> transport = TcpTransport::connect(url.host, url.port, options.timeout, secret, status);
    if (!transport) {
        result = Result::error(failure_kind(status.kind), status.text);
        return nullptr;
    }
    return over(std::move(transport), options, result);
}

std::unique_ptr<Requester> Requester::over(std::unique_ptr<Transport> transport,
                                           const RequesterOptions &options, Result &result) {
    result = check_options(options);
    if (!result) return nullptr;
    std::unique_ptr<Requester> requester(new Requester(std::move(transport), options));
    for (const std::string *channel : {&requester->channels_.data, &requester->channels_.reply}) {
        const TransportStatus st = requester->transport_->listen(*channel);
        if (!st) {
            result = transport_failure(*requester->transport_, st);
            return nullptr;
        }
    }
    if (const TransportStatus st = requester->transport_->discover(options.subject, options.timeout); !st) {
        result = transport_failure(*requester->transport_, st);
        return nullptr;
    }
    result = requester->agree_chunk_size();
    if (!result) return nullptr;
    return requester;
}

Result Requester::agree_chunk_size() {
    const int host = transport_->announced().buffer_size;
    if (options_.buffer_size > 0 && host > 0 && options_.buffer_size > host)
        return Result::error(ErrorKind::usage, "--buffer-size " + std::to_string(options_.buffer_size) +
                                                   " is larger than the host's chunk size (" + std::to_string(host) +
                                                   " bytes), which it could not read; leave the option out");
    chunk_size_ = options_.buffer_size > 0 ? options_.buffer_size : host > 0 ? host : kDefaultBufferSize;
    const int window = transport_->announced().window;
    const int covering = std::min((kStoreBytesInFlight + chunk_size_ - 1) / chunk_size_, kMaxAnnouncedWindow);
    window_ = options_.window > 0
                  ? options_.window
                  : std::max(window > 0 ? std::min(window, kMaxAnnouncedWindow) : kDefaultWindow, covering);
    return {};
}

Requester::Requester(std::unique_ptr<Transport> transport, const RequesterOptions &options)
    : transport_(std::move(transport)), options_(options), channels_(Channels::for_subject(options.subject)) {
    // Ids start at a random point so that requesters sharing a host (or a
    // NATS subject) do not collide.
    std::random_device seed;
    next_id_ = static_cast<std::int32_t>(std::uniform_int_distribution<std::int32_t>(1, 0x3fffffff)(seed));
}

Requester::~Requester() = default;

std::int32_t Requester::next_request_id() {
    last_id_ = next_id_;
    next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
    transport_->expect(keep_from_ != 0 ? keep_from_ : last_id_, last_id_);
    return last_id_;
}

int Requester::request_flags(const TransferOptions &options, bool tree) const {
    int flags = 0;
    if (tree) flags |= ZEM_FLAG_DIRECTORY;
    if (options.quiet) flags |= ZEM_FLAG_QUIET;
    if (options.local_paths) flags |= ZEM_FLAG_LOCAL_PATH;
    if (options.temp_base) flags |= ZEM_FLAG_TEMP_BASE;
    return flags;
}

Result Requester::send_record(const std::string &channel, const zem_request_data &record) {
    std::vector<std::uint8_t> bytes;
    if (!encode_record(record, chunk_size_, bytes))
        return Result::error(ErrorKind::failed, "a request could not be encoded");
    const TransportStatus st = transport_->send(channel, bytes.data(), bytes.size(), options_.timeout);
    if (!st) return transport_failure(*transport_, st);
    return {};
}

Result Requester::send_control(std::int32_t id, int action) {
    zem_request_data record{};
    record.request_id = id;
    record.action = action;
    return send_record(action == ZEM_ACK ? channels_.ack : channels_.request, record);
}

Result Requester::receive_for(std::int32_t id, bool &on_data, DecodedRecord &record) {
    std::int32_t unused = 0;
    return receive_among(id, id, unused, on_data, record);
}

Result Requester::receive_among(std::int32_t first, std::int32_t last, std::int32_t &id, bool &on_data,
                                DecodedRecord &record) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + options_.timeout;
    for (;;) {
        if (options_.cancel && options_.cancel->load())
            return Result::error(ErrorKind::interrupted, "interrupted");
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "no answer from the host within %g s (is it overloaded, or is --subject not its subject?)",
                          duration<double>(options_.timeout).count());
            return Result::error(ErrorKind::timeout, text);
        }
        // With a cancel flag the wait is cut into slices so that it is seen.
        const auto wait = options_.cancel ? std::min(left, milliseconds(200)) : left;
        Message message;
        const TransportStatus st = transport_->receive(message, wait);
        if (st.kind == TransportStatus::timeout) continue;
        if (!st) return transport_failure(*transport_, st);
        const bool data = message.channel == channels_.data;
        if (!data && message.channel != channels_.reply) continue;
        id = message_request_id(message.bytes());
        if (!in_id_range(id, first, last)) continue; // another request's, or a late one
        // Any chunk size the host may use is read; the data a chunk carries
        // is checked against its length where it is used.
        if (!record.decode(std::move(message), kMaxBufferSize))
            return Result::error(ErrorKind::failed, "a message from the host could not be decoded");
        on_data = data;
        return {};
    }
}

Result Requester::fail(std::int32_t id, Result result) {
    // The host may still hold an entry for the request (a kept failure, a
    // transfer cut short): ask it to drop it. Nothing answers a terminate.
    if (result.kind != ErrorKind::connection) {
        send_control(id, ZEM_TERMINATE);
        transport_->flush(options_.timeout);
    }
    return result;
}

Result Requester::store(const Request &request, ChunkSource &source, std::uint64_t total,
                        const ProgressFn &progress) {
    const int size = chunk_size_;
    zem_request_data record{};
    record.request_id = request.id;
    record.action = ZEM_STORE;
    record.flags = request.flags;
    record.source = const_cast<char *>(request.source.c_str());
    record.destination = const_cast<char *>(request.destination.c_str());
    record.offset = request.offset;

    // A chunk is read at `room`, behind space for its record's fields, which
    // are encoded right in front of it once its length is known (the final
    // chunk's with its digest), and sent from there: B data bytes (zeros
    // past the chunk's length) and their padding.
    const int head = zem_data_head_size(&record);
    const int room = head_room(record);
    const int padded = size + zem_data_padding(size);
    if (head < 0 || room < 0 || room > INT_MAX - padded)
        return Result::error(ErrorKind::failed, "a request could not be encoded");
    const std::size_t bound = static_cast<std::size_t>(room + padded);
    auto current = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    auto next = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    // The bytes are hashed as they go, in their order. A tree's host puts
    // its files in place while the chunks still come, so each chunk of a
    // tree carries the digest of the bytes up to and with it.
    Digest digest;
    if (!digest.start(request.digest)) return Result::error(ErrorKind::failed, "the digest could not be started");
    const bool every_chunk = (request.flags & ZEM_FLAG_DIRECTORY) != 0;
    Result error;
    int current_length = source.read(current.get() + room, size, error);
    if (current_length < 0) return error;

    std::deque<int> in_flight; // lengths of the chunks sent and not yet acknowledged
    bool final_sent = false;
    bool first = true;
    std::uint64_t acknowledged = 0;
    if (progress) progress(0, total);
    for (;;) {
        while (!final_sent && static_cast<int>(in_flight.size()) < window_) {
            // Reading one chunk ahead tells whether this one is the last.
            const int next_length = source.read(next.get() + room, size, error);
            if (next_length < 0) return fail(request.id, error);
            digest.update(current.get() + room, static_cast<std::size_t>(current_length));
            record.length = current_length;
            record.final = next_length == 0 ? 1 : 0;
            ExtensionText words = first ? request.first_words : ExtensionText();
            record.total_size = first ? request.part_at : 0;
            // Later chunks say so, so that a host which ended the store
            // refuses them instead of starting the file anew.
            record.flags = first ? request.flags : request.flags | ZEM_FLAG_CONTINUES;
            first = false;
            if (digest.active() && (record.final || every_chunk)) {
                DigestText so_far;
                const bool made = record.final ? !digest.finish().empty() : digest.so_far(so_far);
                if (!made || !words.add("digest", record.final ? digest.finish().view() : so_far.view()))
                    return fail(request.id, Result::error(ErrorKind::failed, "the digest could not be made"));
            }
            if (!words.empty()) record.net_dir = const_cast<char *>(words.c_str());
            const int chunk_head = record.net_dir ? zem_data_head_size(&record) : head;
            std::uint8_t *start = current.get() + room - chunk_head;
            std::memset(current.get() + room + current_length, 0, static_cast<std::size_t>(padded - current_length));
            zem_encode_data_head(&record, reinterpret_cast<char *>(start), chunk_head, size);
            record.net_dir = nullptr;
            const TransportStatus st =
                transport_->send(channels_.request, start, static_cast<std::size_t>(chunk_head + padded),
                                 options_.timeout);
            if (!st) return fail(request.id, transport_failure(*transport_, st));
            in_flight.push_back(current_length);
            final_sent = record.final != 0;
            current.swap(next);
            current_length = next_length;
        }
        bool on_data = false;
        DecodedRecord reply;
        Result received = receive_for(request.id, on_data, reply);
        if (!received) return fail(request.id, received);
        if (on_data) continue;
        if (reply->action != ZEM_ACK)
            return fail(request.id, host_failure(reply->action, reply->offset, request.what,
                                                 request.flags & ZEM_FLAG_DIRECTORY ? Asked::store_tree
                                                                                    : Asked::store));
        if (in_flight.empty())
            return fail(request.id, Result::error(ErrorKind::failed, request.what +
                                                               ": the host acknowledged more chunks than were sent"));
        acknowledged += static_cast<std::uint64_t>(in_flight.front());
        in_flight.pop_front();
        if (progress) progress(acknowledged, total);
        if (reply->final) {
            if (!final_sent || !in_flight.empty())
                return fail(request.id, Result::error(ErrorKind::failed,
                                                      request.what + ": the host ended the store before its last chunk"));
            Result done;
            done.bytes = acknowledged;
            done.total_size = total;
            done.where = request.destination;
            // A host that checked the digest says so; one of the original
            // protocol stored the bytes unchecked.
            if (digest.active() && digest_algorithm(reply->flags) == request.digest)
                done.digest = std::string(digest.finish().view());
            return done;
        }
    }
}

struct Requester::Retrieval {
    Request request;
    std::unique_ptr<ChunkSink> sink;
    ProgressFn progress;
    std::string target;     // the local path, for Result::where
    bool flush_at_end = true; // the last acknowledgements leave at once
    bool watch = true;        // waits watch for the next chunk (see watch_before_sleeping)
    bool first = true;      // no chunk has come yet
    bool preserve = false;  // -p: the local file takes the remote's mode and time exactly
    bool streamed = false;  // written as it arrives (standard output, a FIFO): nothing to take back
    std::uint64_t total = 0, expected = 0, received = 0;
    Digest digest;          // of the bytes written to the sink
    std::uint64_t started = 0; // when its request left, among this requester's retrieves
    CommitBatch *batch = nullptr;
    std::function<void(const std::string &)> notice;
};

Result Requester::start_retrieve(Retrieval &r) {
    if (!r.digest.start(r.request.digest)) {
        Result failed = Result::error(ErrorKind::failed, "the digest could not be started");
        return r.sink ? abandon_retrieve(r, failed) : failed;
    }
    r.started = ++retrieves_started_;
    zem_request_data record{};
    record.request_id = r.request.id;
    record.action = ZEM_RETRIEVE;
    record.flags = r.request.flags;
    record.source = const_cast<char *>(r.request.source.c_str());
    record.offset = r.request.offset;
    Result sent = send_record(channels_.request, record);
    if (!sent) return r.sink ? abandon_retrieve(r, sent) : sent;
    return {};
}

Result Requester::abandon_retrieve(Retrieval &r, Result result, bool resumable) {
    transport_->watch_before_sleeping(false);
    const std::string note = r.sink->abort(resumable);
    if (!note.empty()) result.message += "; " + note;
    result.where = r.target;
    return fail(r.request.id, std::move(result));
}

bool Requester::retrieve_step(Retrieval &r, bool on_data, DecodedRecord &chunk, Result &outcome) {
    const Request &request = r.request;
    // `resumable`: what arrived is a true part of the file (the transfer was
    // cut off, or failed on either side); otherwise the host broke the
    // protocol and what arrived is not kept.
    auto failed = [&](Result result, bool resumable = true) {
        outcome = abandon_retrieve(r, std::move(result), resumable);
        return true;
    };
    if (!on_data) {
        // The retrieve-completed reply carries nothing: the final chunk
        // decides. Every other reply ends the retrieve.
        if (chunk->action == ZEM_RETRIEVE) return false;
        return failed(host_failure(chunk->action, chunk->offset, request.what,
                                   request.flags & ZEM_FLAG_DIRECTORY ? Asked::retrieve_tree : Asked::retrieve));
    }
    const int length = chunk->length;
    if (length < 0 || length > chunk.data_count())
        return failed(Result::error(ErrorKind::failed, shown(request.what) + ": the host sent a malformed chunk"), false);
    if (r.first) {
        r.first = false;
        r.total = chunk->total_size;
        if (request.start > r.total)
            return failed(Result::error(ErrorKind::failed, shown(request.what) + ": it has " + std::to_string(r.total) +
                                                               " bytes on the host, fewer than the " +
                                                               std::to_string(request.start) + " to start from"),
                          false);
        r.expected = r.total - request.start;
        // The remote file's mode (and time) for the local copy.
        const FileAttributes source = read_file_attributes(ExtensionWords(chunk->net_dir));
        if (source.has_mode)
            r.sink->set_source_attributes(source.mode, source.has_mtime ? &source.mtime : nullptr, r.preserve);
        // A resumed retrieve checks the part it kept before it adds to it.
        const ExtensionWord prefix = digest_word(*chunk, "prefix");
        const std::string kept = r.sink->kept_path();
        if (request.start > 0 && r.digest.active() && prefix.state != ExtensionWord::absent && !kept.empty()) {
            Digest local;
            if (!local.start(request.digest)) return failed(Result::error(ErrorKind::failed, "the digest could not be started"));
            if (Result read = digest_file_start(kept, request.start, local); !read) return failed(read);
            if (prefix.state != ExtensionWord::present || prefix.value != local.finish().view())
                return restart_retrieve(r, outcome);
        }
    }
    // While a file's chunks stream in, this thread writes each of them and
    // the next comes within microseconds: its waits watch before they
    // sleep. A tree's extraction needs the processor instead, and waits for
    // anything else are long or rare.
    transport_->watch_before_sleeping(r.watch && !chunk->final);
    if (r.received + static_cast<std::uint64_t>(length) > r.expected)
        return failed(Result::error(ErrorKind::failed, shown(request.what) + ": the host sent more than the " +
                                                           std::to_string(r.expected) + " bytes it announced"),
                      false);
    if (length > 0) {
        Result w = r.sink->write(reinterpret_cast<const std::uint8_t *>(chunk->data), static_cast<std::size_t>(length));
        if (!w) return failed(w);
        r.digest.update(chunk->data, static_cast<std::size_t>(length));
    }
    r.received += static_cast<std::uint64_t>(length);
    Result acked = send_control(request.id, ZEM_ACK);
    if (!acked) return failed(acked);
    if (r.progress) r.progress(r.received, r.expected);
    if (!chunk->final) return false;

    // The last acknowledgements leave now, not with whatever the next
    // operation sends.
    if (r.flush_at_end) transport_->flush(options_.timeout);
    if (r.received != r.expected)
        return failed(Result::error(ErrorKind::failed, shown(request.what) + ": received " + std::to_string(r.received) +
                                                           " of " + std::to_string(r.expected) +
                                                           " bytes; the transfer is incomplete"));
    // A host of the original protocol sends no digest: the bytes are then
    // taken unchecked. One that sends a wrong or unreadable one has sent
    // bytes that are not its file's: they are not kept.
    std::string checked;
    if (const ExtensionWord theirs = digest_word(*chunk, "digest");
        r.digest.active() && theirs.state != ExtensionWord::absent) {
        const DigestText &ours = r.digest.finish();
        if (theirs.state != ExtensionWord::present || ours.empty() || theirs.value != ours.view())
            return failed(Result::error(ErrorKind::integrity,
                                        r.streamed ? "the bytes written to " + shown(r.target) + " for " +
                                                         shown(request.what) + " do not match the host's digest"
                                                   : "the bytes received for " + shown(request.what) +
                                                         " do not match the host's digest; nothing was replaced"),
                          false);
        checked = std::string(ours.view());
    }
    outcome = r.sink->commit();
    outcome.where = r.target;
    if (!outcome) {
        outcome = fail(request.id, std::move(outcome));
        return true;
    }
    // A compressed image is sent from a timer, after which the host keeps
    // the finished request until its purge; drop it now.
    if (request.flags & ZEM_FLAG_GZL) {
        send_control(request.id, ZEM_TERMINATE);
        if (r.flush_at_end) transport_->flush(options_.timeout);
    }
    outcome.bytes = r.received;
    outcome.total_size = r.total;
    outcome.digest = std::move(checked);
    return true;
}

bool Requester::restart_retrieve(Retrieval &r, Result &outcome) {
    if (r.notice) r.notice(shown(r.target) + ": the kept part differs from the host's file: starting again");
    // The host drops the old request; none of its bytes were written.
    send_control(r.request.id, ZEM_TERMINATE);
    const std::string kept = r.sink->kept_path();
    r.sink->abort(false);
    // A partial file of wrong bytes goes; a file of the user's stays until
    // the whole new one replaces it.
    if (kept == partial_name(r.target)) ::unlink(kept.c_str());
    Result error;
    std::uint64_t unused = 0;
    r.sink = partial_file_sink(r.target, false, unused, error, r.batch);
    if (!r.sink) {
        outcome = fail(r.request.id, std::move(error));
        return true;
    }
    r.request.id = next_request_id();
    r.request.offset = 0;
    r.request.start = 0;
    r.first = true;
    r.total = r.expected = r.received = 0;
    if (Result sent = start_retrieve(r); !sent) {
        outcome = std::move(sent);
        return true;
    }
    return false;
}

Result Requester::retrieve(Retrieval &r) {
    if (Result sent = start_retrieve(r); !sent) return sent;
    return finish_retrieve(r);
}

Result Requester::finish_retrieve(Retrieval &r) {
    for (;;) {
        bool on_data = false;
        DecodedRecord chunk;
        Result got = receive_for(r.request.id, on_data, chunk);
        if (!got) return abandon_retrieve(r, std::move(got));
        Result outcome;
        if (retrieve_step(r, on_data, chunk, outcome)) return outcome;
    }
}

Result Requester::put_file(const std::string &local, const std::string &remote, const TransferOptions &options) {
    if (local.empty() || remote.empty()) return Result::error(ErrorKind::usage, "a store needs a local and a remote path");
    const bool from_stdin = local == "-";
    if (from_stdin && (options.offset || options.resume))
        return Result::error(ErrorKind::usage, "standard input is sent whole: no --offset or --resume");
    if (names_folder(remote)) {
        if (from_stdin)
            return Result::error(ErrorKind::usage, "standard input has no name: give the remote file's name in full");
        return put_file_to(local, join_path(remote, local_name(local)), options);
    }
    if (options.resume && !from_stdin) {
        // The size of a folder would be taken for the part already sent:
        // ask first whether REMOTE is one.
        TransferOptions probe = options;
        probe.quiet = true;
        Result folder = disk_usage(remote, true, probe);
        if (folder) return put_file_to(local, join_path(remote, local_name(local)), options);
        if (folder.kind != ErrorKind::not_found) return folder;
    }
    Result result = put_file_to(local, remote, options);
    // An existing folder on the host receives the file under its own name.
    if (!result && result.cause == EISDIR && !from_stdin)
        return put_file_to(local, join_path(remote, local_name(local)), options);
    return result;
}

Result Requester::resume_point(const std::string &local, const std::string &destination,
                               const TransferOptions &options, std::uint64_t &at) {
    at = 0;
    // What the host kept of an earlier store to `destination`, with the
    // digest of its bytes: it is continued only when it is a true start of
    // `local`. A host that keeps no parts answers without "part=1".
    TransferOptions probe = options;
    probe.quiet = true;
    DecodedRecord reply;
    const int flags = request_flags(probe, false) | ZEM_FLAG_PART | digest_flags(options.digest);
    Result asked = ask(ZEM_DISK_USAGE, destination, flags, reply);
    if (!asked) return asked;
    const auto say = [&](const std::string &text) {
        if (options.notice) options.notice(shown(destination) + ": " + text);
    };
    if (reply->action != ZEM_DISK_USAGE) {
        if (reply->action != ZEM_NOT_FOUND)
            return host_failure(reply->action, reply->offset, destination, Asked::measure);
        say("the host keeps no part of it: starting from the beginning");
        return {};
    }
    const ExtensionWords words(reply->net_dir);
    if (words.find("part").state != ExtensionWord::present) {
        say("the host keeps no parts of stores: starting from the beginning");
        return {};
    }
    const std::uint64_t kept = reply->total_size;
    std::uint64_t have = 0;
    if (!local_file_size(local, have) || kept > have) {
        say("the part the host keeps is longer than " + shown(local) + ": starting again");
        return {};
    }
    if (options.digest == DigestAlgorithm::none) {
        say("without a digest the kept part cannot be checked: starting again");
        return {};
    }
    const ExtensionWord value = words.find("digest");
    Digest ours;
    if (!ours.start(options.digest)) return Result::error(ErrorKind::failed, "the digest could not be started");
    if (Result hashed = digest_file_start(local, kept, ours); !hashed) return hashed;
    if (value.state != ExtensionWord::present || value.value != ours.finish().view()) {
        say("the part the host keeps differs from " + shown(local) + ": starting again");
        return {};
    }
    at = kept;
    return {};
}

Result Requester::put_file_to(const std::string &local, const std::string &destination,
                              const TransferOptions &options) {
    std::uint64_t offset = options.offset;
    bool continues_part = false;
    if (options.resume && local != "-") {
        if (Result found = resume_point(local, destination, options, offset); !found) return found;
        continues_part = offset > 0;
    }
    std::uint64_t size = 0;
    Result error;
    std::unique_ptr<ChunkSource> source =
        local == "-" ? open_stdin_source() : open_file_source(local, offset, size, error);
    if (!source) return error;
    Request request;
    request.id = next_request_id();
    request.action = ZEM_STORE;
    request.flags = request_flags(options, false) | digest_flags(options.digest);
    request.digest = options.digest;
    request.source = local;
    request.destination = destination;
    if (continues_part) {
        // The chunks go on with the host's part at `offset`; the record
        // itself replaces, as any store whose part becomes the file.
        request.flags |= ZEM_FLAG_PART;
        request.part_at = offset;
        request.offset = 0;
    } else {
        // Only zero or not matters to the host: zero replaces, any other value appends.
        request.offset = options.append || offset > 0 ? 1 : 0;
    }
    // The source's permission bits (and with -p its time) for a new file
    // on the host, so that a private file stays private.
    struct stat status {};
    if (local != "-" && ::stat(local.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        const bool added = add_file_attributes(request.first_words, status, options.preserve) &&
                           (!options.preserve || request.first_words.add("exact", "1"));
        if (added) request.flags |= ZEM_FLAG_ATTRIBUTES;
        else request.first_words.clear();
    }
    request.what = destination;
    Result stored = store(request, *source, size, options.progress);
    if (!stored && stored.kind == ErrorKind::interrupted && request.offset == 0)
        stored.message += ": the host keeps what it received of " + shown(destination) +
                          "; `zem put --resume` continues it";
    return stored;
}

Result Requester::put_tree(const std::string &local, const std::string &remote, const TransferOptions &options) {
    if (local.empty() || remote.empty()) return Result::error(ErrorKind::usage, "a store needs a local and a remote path");
    if (options.append || options.offset || options.gzl)
        return Result::error(ErrorKind::usage, "a tree is stored whole: no --append, --offset or --gzl");
    if (local == "-") return Result::error(ErrorKind::usage, "a tree cannot come from standard input");
    // The local tree is read before the host is asked anything; a resumed
    // one once it is known which files the host holds already.
    std::uint64_t size = 0;
    Result error;
    std::unique_ptr<ChunkSource> source;
    if (!options.resume && !(source = open_tree_source(local, size, error))) return error;
    // An existing folder on the host receives the tree under its own name,
    // as a trailing slash asks; anything else becomes the tree.
    std::string destination = remote;
    bool into = names_folder(remote);
    bool there = false; // the destination is a folder on the host already
    TransferOptions probe = options;
    probe.quiet = true;
    probe.progress = nullptr;
    if (!into) {
        Result folder = disk_usage(remote, true, probe);
        if (!folder && folder.kind != ErrorKind::not_found) return folder;
        into = there = static_cast<bool>(folder);
        if (into && options.resume) {
            // An interrupted put that made REMOTE left it a folder: REMOTE
            // is the tree then, unless it holds a folder of the tree's
            // name, which an interrupted put into REMOTE made.
            Result inner = disk_usage(join_path(remote, local_name(local)), true, probe);
            if (!inner && inner.kind != ErrorKind::not_found) return inner;
            into = static_cast<bool>(inner);
        }
    } else if (options.resume) {
        Result folder = disk_usage(join_path(remote, local_name(local)), true, probe);
        if (!folder && folder.kind != ErrorKind::not_found) return folder;
        there = static_cast<bool>(folder);
    }
    if (into) destination = join_path(remote, local_name(local));
    std::vector<LocalTreeFile> on_host;
    if (options.resume) {
        if (!there) {
            if (options.notice) options.notice(shown(destination) + ": nothing of it is on the host: sending the whole tree");
        } else if (Result compared = tree_files_on_host(local, destination, options, on_host); !compared) {
            return compared;
        }
    }
    if (!source && !(source = open_tree_source(local, size, error, on_host))) return error;
    Request request;
    request.id = next_request_id();
    request.action = ZEM_STORE;
    request.flags = request_flags(options, true) | digest_flags(options.digest);
    request.digest = options.digest;
    request.source = local;
    request.destination = destination;
    request.what = destination;
    Result stored = store(request, *source, size, options.progress);
    // Each file the host completed took its name whole: the rest can follow.
    if (!stored && stored.kind == ErrorKind::interrupted)
        stored.message += ": the host keeps the files of " + shown(destination) +
                          " it completed; `zem put -r --resume` continues it";
    return stored;
}

Result Requester::locate_get(const std::string &remote, const std::string &local, const TransferOptions &options,
                             Retrieval &r, LocalTarget &target) {
    if (local.empty() || remote.empty()) return Result::error(ErrorKind::usage, "a retrieve needs a remote and a local path");
    r.request.source = options.gzl ? without_trailing_slashes(remote) + ".gzl" : remote;
    r.request.what = r.request.source;
    if (Result where = local_target(local, last_component(r.request.source), false, target); !where) return where;
    r.target = target.path;
    return {};
}

Result Requester::open_get(const LocalTarget &target, const TransferOptions &options, Retrieval &r) {
    std::uint64_t offset = options.offset;
    Result error;
    // A file of this name still waiting in the batch goes in place first.
    if (options.batch != nullptr && options.batch->holds(target.path))
        if (Result flushed = options.batch->flush(); !flushed) return flushed;
    if (target.kind == LocalTarget::stream) {
        if (options.resume)
            return Result::error(ErrorKind::usage, "--resume continues a file: " +
                                                       (target.path == "-" ? std::string("standard output")
                                                                           : shown(target.path)) +
                                                       " is not one");
        r.sink = stream_sink(target.path, target.descriptor, error);
        r.streamed = true;
    } else if (options.resume) {
        // The partial file of an earlier retrieve, else the file itself.
        if (!exists_locally(partial_name(target.path)) && local_file_size(target.path, offset))
            r.sink = append_file_sink(target.path, true, offset, error);
        else
            r.sink = partial_file_sink(target.path, true, offset, error, options.batch);
    } else if (options.append) {
        std::uint64_t unused = 0;
        r.sink = append_file_sink(target.path, false, unused, error);
    } else {
        std::uint64_t unused = 0;
        r.sink = partial_file_sink(target.path, false, unused, error, options.batch);
    }
    if (!r.sink) return error;
    if (offset > static_cast<std::uint64_t>(INT32_MAX)) {
        r.sink->abort(false);
        return Result::error(ErrorKind::usage, "offset " + std::to_string(offset) +
                                                   " is above 2147483647, the largest the host accepts");
    }
    r.request.id = next_request_id();
    r.request.action = ZEM_RETRIEVE;
    r.request.flags = request_flags(options, false) | (options.gzl ? ZEM_FLAG_GZL : ZEM_FLAG_ATTRIBUTES) |
                      digest_flags(options.digest);
    r.request.digest = options.digest;
    r.preserve = options.preserve;
    r.request.offset = static_cast<std::int32_t>(offset);
    r.request.start = offset;
    r.progress = options.progress;
    r.batch = options.batch;
    r.notice = options.notice;
    return {};
}

Result Requester::get_file(const std::string &remote, const std::string &local, const TransferOptions &options) {
    Retrieval r;
    LocalTarget target;
    if (Result located = locate_get(remote, local, options, r, target); !located) return located;
    if (Result opened = open_get(target, options, r); !opened) return opened;
    return retrieve(r);
}

void Requester::get_files(const std::vector<std::string> &remotes, const std::string &local,
                          const TransferOptions &options, const FileEvents &events, int depth) {
    using Clock = std::chrono::steady_clock;
    struct Slot {
        std::size_t index = 0;
        Retrieval run;
        bool moving = false; // requested and not ended
        bool shown = false;  // its `started` event went out
        Result result;
        Clock::time_point began;
        double seconds = 0;
    };
    // Files requested and not yet reported, in the order given: a file
    // that ends before those ahead of it waits for them.
    std::deque<Slot> slots;
    std::size_t next = 0;
    int moving = 0;
    bool stopped = false;
    auto end_slot = [&](Slot &slot, Result result) {
        slot.result = std::move(result);
        slot.seconds = std::chrono::duration<double>(Clock::now() - slot.began).count();
        if (slot.moving) --moving;
        slot.moving = false;
        if (ends_run(slot.result.kind)) stopped = true;
    };
    auto report = [&] {
        while (!slots.empty()) {
            Slot &head = slots.front();
            if (!head.shown) {
                head.shown = true;
                if (events.started) head.run.progress = events.started(head.index);
                if (head.run.progress && !head.run.first) head.run.progress(head.run.received, head.run.expected);
            }
            if (head.moving) return;
            if (events.ended) events.ended(head.index, head.result, head.seconds);
            slots.pop_front();
        }
    };
    // The oldest and the newest request still moving: a file that started
    // again has a newer id than the files behind it.
    auto moving_ids = [&](std::int32_t &first, std::int32_t &last) {
        first = last = 0;
        std::uint64_t oldest = UINT64_MAX, newest = 0;
        for (const Slot &slot : slots) {
            if (!slot.moving) continue;
            if (slot.run.started < oldest) {
                oldest = slot.run.started;
                first = slot.run.request.id;
            }
            if (slot.run.started >= newest) {
                newest = slot.run.started;
                last = slot.run.request.id;
            }
        }
    };
    for (;;) {
        while (!stopped && next < remotes.size() && moving < depth) {
            Slot slot;
            slot.index = next;
            slot.began = Clock::now();
            slot.run.flush_at_end = false;
            LocalTarget target;
            Result ready = locate_get(remotes[next], local, options, slot.run, target);
            // Two sources of one name: the second waits until the first is in place.
            if (ready && std::any_of(slots.begin(), slots.end(), [&](const Slot &s) {
                    return s.moving && s.run.target == target.path;
                }))
                break;
            ++next;
            if (ready) {
                std::int32_t first = 0, last = 0;
                moving_ids(first, last);
                keep_from_ = first; // the new id must not drop what the others still await
                ready = open_get(target, options, slot.run);
                if (ready) ready = start_retrieve(slot.run);
                keep_from_ = 0;
            }
            if (ready) {
                slot.moving = true;
                ++moving;
            } else {
                end_slot(slot, std::move(ready));
            }
            slots.push_back(std::move(slot));
        }
        report();
        if (moving == 0) {
            if (stopped || next >= remotes.size()) break;
            continue;
        }
        std::int32_t first = 0, last = 0, id = 0;
        moving_ids(first, last);
        transport_->expect(first, last);
        bool on_data = false;
        DecodedRecord chunk;
        Result got = receive_among(first, last, id, on_data, chunk);
        if (!got) {
            // The connection, the time or the user ended every file still moving.
            for (Slot &slot : slots)
                if (slot.moving) end_slot(slot, abandon_retrieve(slot.run, got));
            continue;
        }
        const auto slot = std::find_if(slots.begin(), slots.end(),
                                       [&](const Slot &s) { return s.moving && s.run.request.id == id; });
        if (slot == slots.end()) continue; // a file that has ended already
        Result outcome;
        keep_from_ = first; // a file that starts again must not drop what the others await
        const bool ended = retrieve_step(slot->run, on_data, chunk, outcome);
        keep_from_ = 0;
        if (ended) end_slot(*slot, std::move(outcome));
    }
    report();
    transport_->flush(options_.timeout);
}

Result Requester::get_tree(const std::string &remote, const std::string &local, const TransferOptions &options) {
    if (local.empty() || remote.empty()) return Result::error(ErrorKind::usage, "a retrieve needs a remote and a local path");
    if (options.append || options.offset || options.resume || options.gzl)
        return Result::error(ErrorKind::usage, "a tree is retrieved whole: no --append, --offset, --resume or --gzl");
    LocalTarget target;
    if (Result where = local_target(local, last_component(remote), true, target); !where) return where;
    Retrieval r;
    r.target = target.path;
    r.request.id = next_request_id();
    r.request.action = ZEM_RETRIEVE;
    r.request.flags = request_flags(options, true) | digest_flags(options.digest);
    r.request.digest = options.digest;
    r.request.source = remote;
    r.request.what = remote;
    r.progress = options.progress;
    r.watch = false;
    if (Result sent = start_retrieve(r); !sent) return sent;
    // Loading the tree library and starting the extraction take a few
    // milliseconds, which pass while the host lists the tree.
    Result error;
    r.sink = tree_sink(target.path, target.existing, error);
    if (!r.sink) return fail(r.request.id, std::move(error));
    return finish_retrieve(r);
}

Result Requester::remove(const std::string &remote, bool tree, const TransferOptions &options) {
    if (remote.empty()) return Result::error(ErrorKind::usage, "a remove needs a remote path");
    DecodedRecord reply;
    Result r = ask(ZEM_REMOVE, remote, request_flags(options, tree), reply);
    if (!r) return r;
    if (reply->action == ZEM_ACK) return {};
    return host_failure(reply->action, reply->offset, remote, tree ? Asked::remove_tree : Asked::remove);
}

Result Requester::disk_usage(const std::string &remote, bool tree, const TransferOptions &options) {
    if (remote.empty()) return Result::error(ErrorKind::usage, "a disk usage request needs a remote path");
    DecodedRecord reply;
    Result r = ask(ZEM_DISK_USAGE, remote, request_flags(options, tree), reply);
    if (!r) return r;
    if (reply->action != ZEM_DISK_USAGE)
        return host_failure(reply->action, reply->offset, remote, tree ? Asked::measure_tree : Asked::measure);
    Result done;
    done.total_size = reply->total_size;
    return done;
}

Result Requester::ask(std::int32_t action, const std::string &remote, std::int32_t flags, DecodedRecord &reply) {
    zem_request_data record{};
    record.request_id = next_request_id();
    record.action = action;
    record.flags = flags;
    record.source = const_cast<char *>(remote.c_str());
    Result sent = send_record(channels_.request, record);
    if (!sent) return sent;
    for (;;) {
        bool on_data = false;
        Result r = receive_for(record.request_id, on_data, reply);
        if (!r || !on_data) return r;
    }
}

} // namespace zem
