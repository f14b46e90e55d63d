#include "tcp_transport.h"

#include "auth_guard.h"
#include "host_log.h"
#include "payload_pool.h"
#include "request_ids.h"
#include "framing/frame_input.h"
#include "framing/message_frame.h"
#include "wire/zem_request_data.h"
#include "zem/tcp_frame.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unordered_map>

namespace zem::host {

namespace {

using asio_tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connection may listen on this many channels (a requester needs two).
constexpr std::size_t kMaxListenedChannels = 64;
// A connection names at most this many distinct unhandled channels in the log.
constexpr std::size_t kMaxUnhandledLogged = 16;
// Frames gathered into one write.
constexpr std::size_t kMaxFramesPerWrite = 64;
// Frames the service hands over wait for the end of the handler that makes
// them, so that one write takes them all; once this much waits, the write
// starts at once and the sockets are not idle while a long batch is handled.
constexpr std::size_t kWriteAtOnce = 256 * 1024;
// While a connection has more output than this waiting in the host (what is
// queued, and a chunk for each acknowledgement the service has yet to
// handle), its next acknowledgement waits: a retrieve's window of large
// chunks then lives in the socket and the requester, not in the host, and a
// hundred transfers at once hold about one chunk each.
constexpr std::size_t kOutputHold = 64 * 1024;
// Frames of at least this many bytes are built in buffers the transport
// keeps for the next frame; smaller ones cost the allocator little.
constexpr std::size_t kPooledFrame = 64 * 1024;
// At most this many bytes of buffers are kept unused, and only while they
// are used again: the sweep gives back the buffers of a pool that went a
// sweep interval without use.
constexpr std::size_t kMaxPooledBytes = 8 * 1024 * 1024;
// A frame carries the type, the name length and at most a 255-byte name.
constexpr std::size_t kFrameOverhead = 3;
// Bytes read from a socket at once; a larger frame's room grows with what
// arrives.
constexpr std::size_t kReadBlock = 64 * 1024;
// Reads from one connection in a row before the others get their turn.
constexpr int kReadsInARow = 4;
// Before authentication a frame holds at most a secret.
constexpr std::size_t kMaxFrameBeforeAuth = kFrameOverhead + 255 + zem::tcp::kMaxSecret;
// A refused connection is kept this long at most, so that its REFUSED frame
// leaves before the close (closing with unread input would reset it).
constexpr auto kRefusalLinger = std::chrono::seconds(2);
// How long a connection waits before it looks again whether the service
// thread has caught up with the input of all connections.
constexpr auto kBacklogRetry = std::chrono::milliseconds(5);
// How often waiting retrieves look again whether the output has drained,
// besides the writes that end and the starts the service handles.
constexpr auto kStartRetry = std::chrono::milliseconds(20);
// How long the host waits before it accepts again after accepting failed.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A connection that waits keeps at most this many unread bytes in a buffer
// of their size instead of its read buffer.
constexpr std::size_t kKeptWhileWaiting = 4096;
// Connections refused as busy that may linger at once (reading what their
// requester still sends, so that it reads the refusal before the close);
// further ones get the refusal in one write and are closed at once.
constexpr std::size_t kMaxLingering = 64;
// Descriptors kept for the host itself, and those counted per connection
// (its socket and the files of its transfers).
constexpr rlim_t kReservedDescriptors = 64;
constexpr rlim_t kDescriptorsPerConnection = 4;

std::string endpoint_text(const asio_tcp::endpoint &endpoint) {
    const auto address = endpoint.address();
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return text + ":" + std::to_string(endpoint.port());
}

// The source whose attempts at the secret count together: the IPv4
// address (also when written as IPv6), or the /64 of an IPv6 address.
std::string source_of(const asio_tcp::endpoint &endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v4()) return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// Compares a secret in a time that depends on the length given, never on
// where the two differ. `expected` is not empty.
bool secret_matches(std::string_view expected, std::span<const std::uint8_t> given) {
    unsigned diff = expected.size() == given.size() ? 0u : 1u;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned>(given[i] ^ static_cast<std::uint8_t>(expected[i % expected.size()]));
    return diff == 0;
}

// Resolves a listen address to the endpoint the transport binds.
bool resolve_listen_address(asio::io_context &io, const std::string &text, asio_tcp::endpoint &endpoint,
                            std::string &error) {
    std::string host;
    std::uint16_t port = 0;
    if (!split_listen_address(text, host, port, error)) return false;
    std::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoint = asio_tcp::endpoint(address, port);
        return true;
    }
    asio_tcp::resolver resolver(io);
    const auto results = resolver.resolve(host, std::to_string(port), asio_tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        error = "cannot resolve the listen address " + host + ": " +
                (ec ? ec.message() : std::string("no address"));
        return false;
    }
    endpoint = results.begin()->endpoint();
    return true;
}

// One frame to send, in one buffer: the bytes in front of the payload, then
// the payload.
struct OutFrame {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;     // bytes of the frame
    std::size_t capacity = 0; // bytes the buffer holds
};
using FramePtr = std::shared_ptr<const OutFrame>;

// A control frame (HELLO, READY, REFUSED), in a buffer of its own.
FramePtr control_frame(std::uint8_t type, std::string_view text) {
    const auto bytes = zem::tcp::encode_control(type, text);
    auto frame = std::make_shared<OutFrame>();
    frame->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), frame->bytes.get());
    frame->size = frame->capacity = bytes.size();
    return frame;
}

// Buffers of large frames: once a frame has been written its buffer comes
// back here and the next frame of that size is built in it, so that a
// stream of chunks does not fault in fresh pages for every one. Frames are
// made where the service sends and given back once written.
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    // A frame of `size` bytes whose contents the caller writes.
    std::shared_ptr<OutFrame> make(std::size_t size) {
        if (size < kPooledFrame) {
            auto frame = std::make_shared<OutFrame>();
            frame->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            frame->size = frame->capacity = size;
            return frame;
        }
        std::unique_ptr<OutFrame> frame;
        {
            std::lock_guard lock(mutex_);
            used_ = true;
            // The last one given back is the likeliest to fit.
            for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
                if ((*it)->capacity < size) continue;
                frame = std::move(*it);
                free_.erase(std::next(it).base());
                kept_ -= frame->capacity;
                break;
            }
        }
        if (!frame) {
            frame = std::make_unique<OutFrame>();
            frame->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            frame->capacity = size;
        }
        frame->size = size;
        return std::shared_ptr<OutFrame>(frame.release(), [pool = shared_from_this()](OutFrame *done) {
            pool->give_back(std::unique_ptr<OutFrame>(done));
        });
    }

    // Frees the buffers when none was taken since the last call.
    void release_unused() {
        std::vector<std::unique_ptr<OutFrame>> unused;
        {
            std::lock_guard lock(mutex_);
            if (!std::exchange(used_, false)) {
                unused.swap(free_);
                kept_ = 0;
            }
        }
    }

private:
    void give_back(std::unique_ptr<OutFrame> frame) {
        std::lock_guard lock(mutex_);
        if (kept_ + frame->capacity > kMaxPooledBytes) return;
        kept_ += frame->capacity;
        free_.push_back(std::move(frame));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<OutFrame>> free_;
    std::size_t kept_ = 0;
    bool used_ = false;
};

// A frame of the service on its way from send() to its connection.
struct Outgoing {
    std::uint64_t requester;
    std::string channel;
    FramePtr frame;
};

// Bytes of one connection handed to the service thread and not yet handled.
// The service thread releases them as it handles each message; the transport
// parks a wake-up here while the connection waits for that.
struct InputAccount {
    std::atomic<std::size_t> pending{0};
    std::atomic<std::size_t> acks{0}; // acknowledgements among them
    // Bytes of frames the service sent to the connection that the transport
    // has not queued yet: output as much as what is queued.
    std::atomic<std::size_t> unrouted{0};
    std::mutex mutex;
    std::function<void()> wake; // set while the connection's reading waits

    void release(std::size_t bytes, bool ack) {
        pending.fetch_sub(bytes);
        if (ack) acks.fetch_sub(1);
        // Called under the lock: a connection that closes clears the wake-up
        // under it, so none runs once the connection (or the transport) is gone.
        std::lock_guard lock(mutex);
        if (wake) std::exchange(wake, nullptr)();
    }
};

// Messages that begin a retrieve, handed to the service thread and not yet
// handled: each may make the service send a window of chunks. While others
// wait to begin, a handled one makes the transport look again.
struct StartAccount {
    std::atomic<std::size_t> unhandled{0};
    std::mutex mutex;
    std::function<void()> wake; // set while messages wait to begin a retrieve

    void handled() {
        unhandled.fetch_sub(1);
        // Under the lock: the transport clears the wake-up when it closes.
        std::lock_guard lock(mutex);
        if (wake) std::exchange(wake, nullptr)();
    }
};

enum class Phase {
    authenticating, // HELLO sent; only AUTH is taken
    serving,        // frames of every kind
    refusing,       // REFUSED queued: input is discarded until the close
};

// What the connection's deadline stands for.
enum class Deadline { idle, frame, authentication, linger };

struct Connection {
    Connection(asio::io_context &io, asio_tcp::socket connected, std::uint64_t number)
        : socket(std::move(connected)), backlog_retry(io), auth_timer(io), id(number) {}

    asio_tcp::socket socket;
    asio::steady_timer backlog_retry; // waits while all input together is over its limit
    // Waits for the source's next attempt at the secret, or for the end of
    // the delay before a wrong secret is refused.
    asio::steady_timer auth_timer;
    const std::uint64_t id;
    std::string peer;
    std::string source; // as AuthGuard counts it
    Phase phase = Phase::serving;
    bool trusted = true;       // it authenticated, or the host has no secret
    bool auth_waiting = false; // its AUTH waits for the source's next attempt
    bool refusal_due = false;  // a wrong secret's REFUSED waits for its delay
    std::string pending_secret; // that AUTH's secret
    bool counted = true; // counts toward tcp_max_connections (a busy refusal does not)
    bool closed = false;

    // Received bytes, parsed where they lie. Reading waits for the socket
    // rather than into the buffer, so that a connection gone quiet gives
    // its buffer back (sweep).
    zem::framing::FrameInput input{kReadBlock};
    Clock::time_point last_input; // when bytes last arrived
    bool reading = false; // a wait for input is in flight
    bool paused = false;  // waits until the service thread has handled its input
    const std::shared_ptr<InputAccount> account = std::make_shared<InputAccount>();
    Deadline deadline_kind = Deadline::idle;
    Clock::time_point deadline;

    std::set<std::string> channels; // the channels it listens on
    std::deque<FramePtr> queue;     // frames waiting to be sent, oldest first
    std::size_t queued_bytes = 0;
    std::size_t writing = 0; // frames at the front of queue that a write holds
    std::size_t largest_frame = 0; // of those queued so far
    Clock::time_point output_moved; // when a write last started or ended
    // An acknowledgement held back, with the input behind it, while the
    // connection has more output waiting than kOutputHold; or a message
    // that begins a retrieve, while the host has too much output waiting.
    std::optional<zem::tcp::Frame> held;
    bool held_start = false;
    Clock::time_point held_since;
    bool watching = false; // a wait for its requester's close is in flight
    std::set<std::string> unhandled_logged;

    std::string name() const { return "connection #" + std::to_string(id) + " (" + peer + ")"; }
};

using ConnectionPtr = std::shared_ptr<Connection>;

} // namespace

struct TcpTransport::Impl {
    Impl(TcpOptions tcp_options, MessageSink &message_sink, asio::io_context &loop)
        : options(std::move(tcp_options)), sink(message_sink), io(loop), acceptor(io), accept_retry(io),
          sweep_timer(io), start_retry(io) {
        if (options.max_connections == 0) options.max_connections = default_max_connections();
        hello = control_frame(zem::tcp::kHello,
                              "version=1\nauth=" + std::string(options.secret.empty() ? "none" : "secret") +
                                  "\nbuffer_size=" + std::to_string(options.buffer_size) +
                                  "\nwindow=" + std::to_string(options.window) + "\nshort_chunks=1\n");
        ready = control_frame(zem::tcp::kReady, "");
        const auto shortest = std::min(options.frame_timeout, options.idle_timeout);
        sweep_interval = std::clamp<Clock::duration>(Clock::duration(shortest) / 4,
                                                     std::chrono::milliseconds(50), std::chrono::seconds(1));
    }

    // Everything below runs on the service loop, except where noted.
    // Arms the accept; when it cannot be armed, arms a retry instead.
    void start_accept();
    // Arms the accept again after a pause; ends the host when not even
    // that can be done.
    void accept_later() noexcept;
    // Takes in a connection; when that fails midway (out of memory), what
    // was made of it is released and the failure thrown on.
    void accept(asio_tcp::socket socket);
    void drop_half_made(const ConnectionPtr &conn) noexcept;
    void read_more(const ConnectionPtr &conn);
    // Handles every complete frame received; false when the connection
    // closed, paused or holds a frame back.
    bool take_frames(const ConnectionPtr &conn);
    void handle_frame(const ConnectionPtr &conn, const zem::framing::FrameView &frame);
    void handle_message(const ConnectionPtr &conn, const zem::framing::FrameView &frame);
    // Hands a message to the service; `start` when it begins a retrieve.
    void deliver_message(const ConnectionPtr &conn, zem::tcp::Frame &frame, bool start);
    // Whether a message (not an acknowledgement) begins a retrieve, the one
    // transfer that makes a window of chunks at once: a retrieve record
    // whose request id is new to the connection.
    bool begins_retrieve(const ConnectionPtr &conn, const zem::tcp::Frame &frame) const;
    // Output the host holds for all connections together, counting a
    // window for each start the service has yet to handle; a connection's
    // frame being written, and the output of one that has taken nothing
    // for start_wait, do not count.
    std::size_t output_waiting() const;
    // Hands waiting starts to the service, oldest first, while the output
    // allows or when one has waited start_wait.
    void let_starts_go();
    // Looks again soon, and when the service handles a start.
    void wake_starts_later();
    // A connection that waits reads nothing meanwhile: its read buffer goes.
    void drop_read_buffer(const ConnectionPtr &conn);
    // Closes a connection whose start waits once its requester has gone:
    // nothing would take the retrieve's chunks.
    void watch_for_close(const ConnectionPtr &conn);
    // Pauses reading when the connection has too much input waiting for the
    // service thread; true when it did.
    bool pause_if_over(const ConnectionPtr &conn);
    void resume(const ConnectionPtr &conn);
    // Whether an acknowledgement from the connection must wait for its
    // output to drain.
    bool output_backed_up(const ConnectionPtr &conn) const;
    // Hands over the held acknowledgement once the output has drained;
    // true when nothing is held any more (the caller may read on).
    bool release_held(const ConnectionPtr &conn);
    // Makes the next message the service handles for the connection look
    // again whether it may go on (resume, release_held).
    void wake_on_handled(const ConnectionPtr &conn);
    void set_deadline(const ConnectionPtr &conn, Deadline kind);
    void sweep();
    // Any thread: hands a frame of the service to the loop, waking it only
    // when nothing else waits to be routed.
    void post_outgoing(Outgoing outgoing);
    // Routes every frame the service has handed over since the last time.
    void route_outgoing();
    // Queues a frame for the requester when it listens on channel; the
    // connection, when it has a frame to write.
    ConnectionPtr route(std::uint64_t requester, const std::string &channel, const FramePtr &frame);
    // Service loop: writes a large message to a connection that has nothing
    // else on its way straight from the service's buffer, as far as the
    // socket takes it; what it does not take is copied into a frame and
    // queued. False when the message must go the usual way instead.
    bool write_direct(std::uint64_t requester, const std::string &channel, const zem::framing::MessageFrame &layout,
                      const void *data, std::size_t size, std::uint32_t id);
    // Queues a frame, and starts writing unless told it comes in a batch.
    void enqueue(const ConnectionPtr &conn, const FramePtr &frame, bool write_now = true);
    void write_queued(const ConnectionPtr &conn);
    // Queues REFUSED with the reason and closes once it is sent.
    void refuse(const ConnectionPtr &conn, const std::string &reason);
    // Tells the service to end the transfers of these host ids.
    void end_transfers(const std::vector<std::uint32_t> &host_ids);
    // Logs "closed" with why unless quiet (the caller logged already).
    void close_connection(const ConnectionPtr &conn, const std::string &why, bool quiet = false);
    void drop(const ConnectionPtr &conn, const std::string &why) {
        log_about(conn, true, "tcp: closing " + conn->name() + ": " + why);
        close_connection(conn, {}, true);
    }
    // Logs a line about the connection; before it has authenticated, only
    // as often as the guard lets its source.
    void log_about(const ConnectionPtr &conn, bool warning, const std::string &text);
    // Takes the secret of an AUTH: checks it, or lets it wait for the
    // source's next attempt, or refuses it unchecked.
    void present_secret(const ConnectionPtr &conn, std::span<const std::uint8_t> secret);

    TcpOptions options;
    MessageSink &sink;
    asio::io_context &io; // the service loop's
    asio_tcp::acceptor acceptor;
    asio::steady_timer accept_retry;
    asio::steady_timer sweep_timer;
    asio::steady_timer start_retry;
    bool start_retry_armed = false;
    Clock::duration sweep_interval{};
    std::string where;
    std::atomic<bool> closed{false};
    FramePtr hello;
    FramePtr ready;
    const std::shared_ptr<FramePool> pool = std::make_shared<FramePool>();
    const std::shared_ptr<PayloadPool> payloads = std::make_shared<PayloadPool>(kPooledPayload, kMaxPooledPayloads);

    // Frames of the service not yet routed; filled on the service thread.
    std::mutex outbox_mutex;
    std::vector<Outgoing> outbox;
    std::size_t outbox_bytes = 0;
    std::vector<Outgoing> routing; // the batch being routed, kept for its capacity

    // How often each source may try the secret; used only with a secret.
    AuthGuard guard{AuthGuard::Limits{}, [](const std::string &line) { log_warning(line); }};

    std::uint64_t next_connection = 1;
    std::map<std::uint64_t, ConnectionPtr> connections;
    std::size_t served = 0;    // connections counted toward the limit
    std::size_t lingering = 0; // busy refusals waiting for their close

    // Used by the transport and by send(), which may run on any thread.
    RequestIds ids;

    // Connections holding a message that begins a retrieve, in arrival
    // order (closed ones are skipped).
    std::deque<ConnectionPtr> waiting_starts;
    bool letting_starts = false; // let_starts_go is running
    Clock::time_point last_overdue; // when a start last went in spite of the output
    const std::shared_ptr<StartAccount> starts = std::make_shared<StartAccount>();

    // Read by send() on any thread.
    std::mutex listeners_mutex;
    std::map<std::string, int> listeners; // channel -> connections listening
    // What send() needs of each open connection: its account, and whether
    // it said it reads short chunks.
    struct Reader {
        std::shared_ptr<InputAccount> account;
        bool short_chunks = false;
    };
    std::unordered_map<std::uint64_t, Reader> readers;

    // The service's request channels, where terminates go; set by listen().
};

void TcpTransport::Impl::start_accept() {
    try {
        acceptor.async_accept([this](const std::error_code &ec, asio_tcp::socket socket) {
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
                // Out of descriptors, for example: try again shortly, not at once.
                log_warning("tcp: accepting a connection failed: " + ec.message());
                accept_later();
                return;
            }
            try {
                accept(std::move(socket));
            } catch (const std::exception &e) {
                // Out of memory: what was made of the connection is gone
                // with it; the next one is accepted.
                try {
                    log_warning(std::string("tcp: a connection could not be taken in: ") + e.what());
                } catch (...) {
                }
            }
            start_accept();
        });
    } catch (const std::exception &) {
        accept_later();
    }
}

void TcpTransport::Impl::accept_later() noexcept {
    try {
        accept_retry.expires_after(kAcceptRetry);
        accept_retry.async_wait([this](const std::error_code &wait_ec) {
            if (!wait_ec) start_accept();
        });
    } catch (const std::exception &e) {
        exit_unrecoverable("tcp: the host cannot accept connections any more", e.what());
    }
}

void TcpTransport::Impl::accept(asio_tcp::socket socket) {
    std::error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    const std::string peer = peer_ec ? "unknown peer" : endpoint_text(remote);
    const std::string source = peer_ec ? peer : source_of(remote);
    std::error_code ignored;
    socket.set_option(asio_tcp::no_delay(true), ignored);
    // Reads take what is there and never wait: the loop waits instead.
    socket.non_blocking(true, ignored);
    auto conn = std::make_shared<Connection>(io, std::move(socket), next_connection++);
    conn->peer = peer;
    conn->source = source;
    // A chunk larger than a read goes straight into the buffer the service
    // gets; up to two chunks, so that a frame's head alone costs little.
    conn->input.divert_payloads(kReadBlock, 2 * options.buffer_size,
                                [pool = payloads](std::size_t size) { return pool->take(size); });
    if (served >= options.max_connections) {
        const std::string reason = std::string(zem::tcp::kBusyReason) + ": " + std::to_string(served) +
                                   " connections are open";
        // A flood of refused connections writes a few lines per source, then
        // a count of those left out.
        conn->trusted = false;
        log_about(conn, true, "tcp: refusing a connection from " + peer + ": " + reason + " (tcp_max_connections)");
        if (lingering >= kMaxLingering) {
            // Too many refusals linger already: this one is told in a single
            // write, which a new connection's empty send buffer takes whole,
            // and closed at once, so that a requester in a flood reads
            // "busy" rather than a closed connection.
            const auto refusal = zem::tcp::encode_control(zem::tcp::kRefused, reason);
            conn->socket.write_some(asio::buffer(refusal.data(), refusal.size()), ignored);
            conn->socket.shutdown(asio_tcp::socket::shutdown_send, ignored);
            conn->socket.close(ignored);
            return;
        }
        conn->counted = false;
        ++lingering;
        connections.emplace(conn->id, conn);
        refuse(conn, reason);
        read_more(conn);
        return;
    }
    ++served;
    connections.emplace(conn->id, conn);
    try {
        {
            std::lock_guard lock(listeners_mutex);
            readers[conn->id].account = conn->account;
        }
        if (!options.secret.empty()) {
            conn->phase = Phase::authenticating;
            conn->trusted = false;
        }
        // With a secret, "authenticated" says that a connection opened: one
        // that does not authenticate is named only by the line that ends it.
        if (conn->trusted) log_info("tcp: " + conn->name() + " opened");
        enqueue(conn, hello);
        set_deadline(conn, conn->trusted ? Deadline::idle : Deadline::authentication);
        read_more(conn);
    } catch (...) {
        drop_half_made(conn);
        throw;
    }
}

void TcpTransport::Impl::drop_half_made(const ConnectionPtr &conn) noexcept {
    try {
        close_connection(conn, "", true);
    } catch (const std::exception &e) {
        // The connection's bookkeeping is half undone: the host cannot
        // tell what it still serves.
        exit_unrecoverable("tcp: a connection could not be released", e.what());
    }
}

void TcpTransport::Impl::set_deadline(const ConnectionPtr &conn, Deadline kind) {
    conn->deadline_kind = kind;
    switch (kind) {
    case Deadline::idle: conn->deadline = Clock::now() + options.idle_timeout; break;
    case Deadline::frame:
    case Deadline::authentication: conn->deadline = Clock::now() + options.frame_timeout; break;
    case Deadline::linger: conn->deadline = Clock::now() + kRefusalLinger; break;
    }
}

void TcpTransport::Impl::read_more(const ConnectionPtr &conn) {
    if (conn->closed || conn->reading || conn->paused || conn->held || conn->auth_waiting) return;
    if (pause_if_over(conn)) return;
    for (int reads = 0;; ++reads) {
        if (!take_frames(conn)) return;
        if (reads == kReadsInARow) {
            // The socket may hold more: the other connections go first.
            conn->reading = true;
            asio::post(io, [this, conn] {
                conn->reading = false;
                read_more(conn);
            });
            return;
        }
        const auto room = conn->input.room(kReadBlock);
        std::error_code ec;
        const std::size_t n = conn->socket.read_some(asio::buffer(room.data(), room.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
            const bool quiet = conn->phase == Phase::refusing;
            close_connection(conn, ec == asio::error::eof ? "" : ec.message(), quiet);
            return;
        }
        conn->input.received(n);
        conn->last_input = Clock::now();
    }
    conn->reading = true;
    conn->socket.async_wait(asio_tcp::socket::wait_read, [this, conn](const std::error_code &ec) {
        conn->reading = false;
        if (conn->closed) return;
        if (ec) {
            close_connection(conn, ec.message(), conn->phase == Phase::refusing);
            return;
        }
        read_more(conn);
    });
}

bool TcpTransport::Impl::take_frames(const ConnectionPtr &conn) {
    auto &input = conn->input;
    if (conn->phase == Phase::refusing) {
        input.discard();
        return true;
    }
    bool took = false;
    for (;;) {
        const bool authenticating = conn->phase == Phase::authenticating;
        zem::framing::FrameView frame;
        const auto next = input.next(frame, authenticating ? kMaxFrameBeforeAuth : zem::tcp::kMaxFrame);
        if (next == zem::framing::FrameInput::Next::partial) break;
        if (next == zem::framing::FrameInput::Next::bad_length) {
            const std::uint32_t length = input.announced();
            if (authenticating && length <= zem::tcp::kMaxFrame) {
                log_about(conn, true,
                          "tcp: refusing " + conn->name() + ": a frame of " + std::to_string(length) +
                              " bytes before authentication");
                refuse(conn, "authentication required");
                return true;
            }
            drop(conn, "a frame announces " + std::to_string(length) + " bytes (allowed: " +
                           std::to_string(kFrameOverhead + 1) + " to " + std::to_string(zem::tcp::kMaxFrame) + ")");
            return false;
        }
        if (next == zem::framing::FrameInput::Next::malformed) {
            drop(conn, "malformed frame (unknown type, bad channel name or a LISTEN with a payload)");
            return false;
        }
        took = true;
        if (conn->phase == Phase::serving) set_deadline(conn, Deadline::idle);
        handle_frame(conn, frame);
        if (conn->closed || conn->paused || conn->held || conn->auth_waiting) return false;
        if (conn->phase == Phase::refusing) return true;
    }
    // A frame begun must be complete within the frame timeout, however
    // slowly its bytes come.
    if (conn->phase == Phase::serving && input.unread() > 0 && (took || conn->deadline_kind != Deadline::frame))
        set_deadline(conn, Deadline::frame);
    return true;
}

void TcpTransport::Impl::handle_frame(const ConnectionPtr &conn, const zem::framing::FrameView &frame) {
    if (conn->phase == Phase::authenticating) {
        if (frame.type != zem::tcp::kAuth) {
            log_about(conn, true, "tcp: refusing " + conn->name() + ": a frame other than AUTH before authentication");
            refuse(conn, "authentication required");
            return;
        }
        present_secret(conn, frame.payload);
        return;
    }
    switch (frame.type) {
    case zem::tcp::kListen:
        if (const std::string channel(frame.channel); !conn->channels.contains(channel)) {
            if (conn->channels.size() >= kMaxListenedChannels) {
                drop(conn, "it listens on more than " + std::to_string(kMaxListenedChannels) + " channels");
                return;
            }
            conn->channels.insert(channel);
            std::lock_guard lock(listeners_mutex);
            ++listeners[channel];
        }
        break;
    case zem::tcp::kMessage: handle_message(conn, frame); break;
    case zem::tcp::kAuth:
        // A host without a secret, or one already satisfied, takes any AUTH.
        enqueue(conn, ready);
        break;
    case zem::tcp::kOptions:
        if (frame.channel == zem::tcp::kControlChannel &&
            zem::tcp::hello_value(std::string_view(reinterpret_cast<const char *>(frame.payload.data()),
                                                   frame.payload.size()),
                                  "short_chunks") == "1") {
            std::lock_guard lock(listeners_mutex);
            readers[conn->id].short_chunks = true;
        }
        break;
    default:
        drop(conn, "it sent a frame of type " + std::to_string(frame.type) + ", which only the host sends");
        break;
    }
}

void TcpTransport::Impl::present_secret(const ConnectionPtr &conn, std::span<const std::uint8_t> secret) {
    const auto admission = guard.admit(conn->source, Clock::now());
    if (admission.kind == AuthGuard::Admission::refuse) {
        log_about(conn, true, "tcp: refusing " + conn->name() + ": too many attempts at the secret from " +
                                  conn->source + " are waiting their turn");
        refuse(conn, "authentication failed: too many attempts from this address; try again later");
        return;
    }
    if (admission.kind == AuthGuard::Admission::wait) {
        // Nothing is read meanwhile; what follows the AUTH waits in the
        // input until the secret is checked.
        conn->auth_waiting = true;
        conn->pending_secret.assign(secret.begin(), secret.end());
        conn->deadline = admission.until + options.frame_timeout;
        conn->auth_timer.expires_at(admission.until);
        conn->auth_timer.async_wait([this, conn](const std::error_code &ec) {
            if (ec || conn->closed || !conn->auth_waiting) return;
            conn->auth_waiting = false;
            guard.waited(conn->source);
            const std::string given = std::exchange(conn->pending_secret, {});
            present_secret(conn, std::span(reinterpret_cast<const std::uint8_t *>(given.data()), given.size()));
            if (!conn->closed && !conn->auth_waiting) read_more(conn);
        });
        return;
    }
    if (!secret_matches(options.secret, secret)) {
        log_about(conn, true, "tcp: refusing " + conn->name() + ": authentication failed");
        // The refusal leaves after a delay: a guesser waits for each answer.
        // The connection reads nothing meanwhile.
        conn->phase = Phase::refusing;
        conn->refusal_due = true;
        conn->input.discard();
        const auto delay = guard.failed();
        conn->deadline_kind = Deadline::linger;
        conn->deadline = Clock::now() + delay + kRefusalLinger;
        conn->auth_timer.expires_after(delay);
        conn->auth_timer.async_wait([this, conn](const std::error_code &ec) {
            if (!ec && !conn->closed) refuse(conn, "authentication failed");
        });
        return;
    }
    guard.succeeded(conn->source, Clock::now());
    conn->trusted = true;
    log_info("tcp: " + conn->name() + " authenticated");
    conn->phase = Phase::serving;
    set_deadline(conn, Deadline::idle);
    enqueue(conn, ready);
}

void TcpTransport::Impl::log_about(const ConnectionPtr &conn, bool warning, const std::string &text) {
    std::uint64_t left_out = 0;
    if (!conn->trusted && !guard.may_log(conn->source, Clock::now(), left_out)) return;
    const std::string line =
        left_out == 0 ? text
                      : text + " (left out before it: " + std::to_string(left_out) +
                            " lines about connections from " + conn->source + " that did not authenticate)";
    if (warning) {
        log_warning(line);
    } else {
        log_info(line);
    }
}

void TcpTransport::Impl::handle_message(const ConnectionPtr &conn, const zem::framing::FrameView &frame) {
    // A large payload was read straight into a buffer of its own; any other
    // is copied once, out of the input, into a buffer the service thread
    // hands back once done with it.
    zem::tcp::Frame message;
    message.channel = frame.channel;
    message.payload = conn->input.take_payload();
    if (message.payload.empty()) {
        message.payload = payloads->take(frame.payload.size());
        message.payload.assign(frame.payload.begin(), frame.payload.end());
    }
    if (message.channel == options.ack_channel) {
        if (output_backed_up(conn)) {
            // It goes on once the output has drained: a write that ends, or
            // the service handling an earlier message, looks again.
            conn->held = std::move(message);
            if (!release_held(conn)) drop_read_buffer(conn);
            return;
        }
        deliver_message(conn, message, false);
        return;
    }
    const bool start = begins_retrieve(conn, message);
    if (start && (!waiting_starts.empty() || output_waiting() > options.output_limit)) {
        // A hundred retrieves beginning at once would each have a window
        // of chunks made before the first leaves: new ones wait while much
        // waits to be sent, and go in order.
        conn->held = std::move(message);
        conn->held_start = true;
        conn->held_since = Clock::now();
        waiting_starts.push_back(conn);
        drop_read_buffer(conn);
        watch_for_close(conn);
        wake_starts_later();
        return;
    }
    deliver_message(conn, message, start);
}

bool TcpTransport::Impl::begins_retrieve(const ConnectionPtr &conn, const zem::tcp::Frame &frame) const {
    const auto action = zem::wire::action_of(frame.payload.data(), frame.payload.size());
    if (action != std::uint32_t{ZEM_RETRIEVE}) return false;
    const auto id = request_id_of(frame.payload.data(), frame.payload.size());
    return !ids.holds(conn->id, static_cast<std::int32_t>(*id));
}

std::size_t TcpTransport::Impl::output_waiting() const {
    const auto now = Clock::now();
    std::size_t total = starts->unhandled.load() * options.window * options.buffer_size;
    for (const auto &[number, conn] : connections) {
        // A requester that takes nothing holds only itself back.
        if (conn->writing > 0 && now - conn->output_moved >= options.start_wait) continue;
        const std::size_t waiting = conn->queued_bytes + conn->account->unrouted.load();
        total += waiting - std::min(waiting, conn->largest_frame);
    }
    return total;
}

void TcpTransport::Impl::let_starts_go() {
    if (letting_starts) return;
    letting_starts = true;
    while (!waiting_starts.empty()) {
        const ConnectionPtr conn = waiting_starts.front();
        if (conn->closed || !conn->held_start) {
            waiting_starts.pop_front();
            continue;
        }
        const auto now = Clock::now();
        if (output_waiting() > options.output_limit) {
            // One that waited long goes anyway, one at a time.
            if (now - conn->held_since < options.start_wait || now - last_overdue < options.start_wait / 10) break;
            last_overdue = now;
        }
        waiting_starts.pop_front();
        conn->held_start = false;
        zem::tcp::Frame frame = std::move(*conn->held);
        conn->held.reset();
        deliver_message(conn, frame, true);
        read_more(conn);
    }
    letting_starts = false;
    if (!waiting_starts.empty()) wake_starts_later();
}

void TcpTransport::Impl::wake_starts_later() {
    if (!start_retry_armed) {
        start_retry_armed = true;
        start_retry.expires_after(kStartRetry);
        start_retry.async_wait([this](const std::error_code &ec) {
            start_retry_armed = false;
            if (!ec) let_starts_go();
        });
    }
    std::lock_guard lock(starts->mutex);
    starts->wake = [this] { asio::post(io, [this] { let_starts_go(); }); };
}

void TcpTransport::Impl::drop_read_buffer(const ConnectionPtr &conn) {
    if (conn->input.unread() <= kKeptWhileWaiting && conn->input.capacity() > conn->input.unread())
        conn->input.shrink();
}

void TcpTransport::Impl::watch_for_close(const ConnectionPtr &conn) {
    if (conn->watching || conn->reading) return;
    conn->watching = true;
    conn->socket.async_wait(asio_tcp::socket::wait_read, [this, conn](const std::error_code &ec) {
        conn->watching = false;
        if (conn->closed || !conn->held_start) return; // it reads on its own again
        if (ec) {
            close_connection(conn, ec.message());
            return;
        }
        // Readable: either the end of the stream, or more frames, which
        // wait behind the start (and then the connection is left be).
        std::uint8_t byte = 0;
        const ssize_t n = ::recv(conn->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            close_connection(conn, "");
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_connection(conn, std::error_code(errno, std::generic_category()).message());
        } else if (n < 0) {
            watch_for_close(conn);
        }
    });
}

void TcpTransport::Impl::deliver_message(const ConnectionPtr &conn, zem::tcp::Frame &frame, bool start) {
    const bool ack = frame.channel == options.ack_channel;
    auto &payload = frame.payload;
    // A message too short for a request id passes as it is; the service
    // reports it as undecodable.
    if (const auto id = request_id_of(payload.data(), payload.size())) {
        std::vector<std::uint32_t> retired;
        const std::uint32_t host_id = ids.inbound(conn->id, static_cast<std::int32_t>(*id), retired);
        end_transfers(retired);
        set_request_id(payload.data(), host_id);
    }
    const std::size_t bytes = payload.size();
    const auto account = conn->account;
    account->pending += bytes;
    if (ack) ++account->acks;
    if (start) ++starts->unhandled;
    const auto handled = [account, bytes, ack, pool = payloads,
                          started = start ? starts : nullptr](std::vector<std::uint8_t> &&done) {
        pool->give_back(std::move(done));
        account->release(bytes, ack);
        if (started) started->handled();
    };
    if (!sink.deliver(frame.channel, std::move(payload), handled)) {
        account->pending -= bytes;
        if (ack) --account->acks;
        if (start) --starts->unhandled;
        if (conn->unhandled_logged.size() < kMaxUnhandledLogged &&
            conn->unhandled_logged.insert(frame.channel).second) {
            log_warning("tcp: " + conn->name() + ": messages on channel \"" + frame.channel +
                        "\" are dropped: the service does not listen on it");
        }
    }
    pause_if_over(conn);
}

bool TcpTransport::Impl::pause_if_over(const ConnectionPtr &conn) {
    if (conn->phase != Phase::serving) return false;
    // Beyond its own limit a connection waits until the service thread has
    // handled some of its input, which wakes it; the others go on.
    const auto over = [&] { return conn->account->pending.load() > options.input_limit; };
    if (over()) {
        std::lock_guard lock(conn->account->mutex);
        if (over()) {
            conn->paused = true;
            drop_read_buffer(conn);
            conn->account->wake = [this, weak = std::weak_ptr<Connection>(conn)] {
                asio::post(io, [this, weak] {
                    if (const auto locked = weak.lock()) resume(locked);
                });
            };
            return true;
        }
    }
    // While all connections together have too much waiting (many
    // connections, or many short ones), every connection waits a moment
    // before it hands over more: its input stays in its socket meanwhile.
    if (!sink.backlogged()) return false;
    conn->paused = true;
    drop_read_buffer(conn);
    conn->backlog_retry.expires_after(kBacklogRetry);
    conn->backlog_retry.async_wait([this, conn](const std::error_code &ec) {
        if (!ec) resume(conn);
    });
    return true;
}

bool TcpTransport::Impl::output_backed_up(const ConnectionPtr &conn) const {
    if (conn->phase != Phase::serving) return false;
    const std::size_t coming = conn->account->acks.load() * conn->largest_frame;
    return conn->queued_bytes + conn->account->unrouted.load() + coming > kOutputHold;
}

void TcpTransport::Impl::wake_on_handled(const ConnectionPtr &conn) {
    std::lock_guard lock(conn->account->mutex);
    conn->account->wake = [this, weak = std::weak_ptr<Connection>(conn)] {
        asio::post(io, [this, weak] {
            if (const auto locked = weak.lock()) {
                if (locked->held && release_held(locked)) read_more(locked);
                resume(locked);
            }
        });
    };
}

bool TcpTransport::Impl::release_held(const ConnectionPtr &conn) {
    if (!conn->held) return true;
    // A held start is let_starts_go's to hand over.
    if (conn->closed || conn->held_start) return false;
    if (output_backed_up(conn)) {
        // Armed before the second look, so that a message the service
        // handles in between wakes it.
        wake_on_handled(conn);
        if (output_backed_up(conn)) return false;
    }
    zem::tcp::Frame frame = std::move(*conn->held);
    conn->held.reset();
    deliver_message(conn, frame, false);
    return true;
}

void TcpTransport::Impl::resume(const ConnectionPtr &conn) {
    if (conn->closed || !conn->paused) return;
    conn->paused = false;
    // The wait was the host's, not the requester's: its time starts again.
    const bool in_frame = conn->input.unread() > 0;
    set_deadline(conn, in_frame ? Deadline::frame : Deadline::idle);
    read_more(conn);
}

void TcpTransport::Impl::sweep() {
    pool->release_unused();
    payloads->release_unused();
    const auto now = Clock::now();
    guard.sweep(now);
    std::vector<ConnectionPtr> expired, stalled;
    for (const auto &[number, conn] : connections) {
        // A connection quiet for a sweep interval keeps no input buffer.
        if (conn->input.unread() == 0 && now - conn->last_input >= sweep_interval) conn->input.release();
        if (conn->held) {
            // Its input waits for its output; when that waits for the
            // requester, which takes none of it, the requester is idle.
            if (!conn->queue.empty() && now - conn->output_moved >= options.idle_timeout) stalled.push_back(conn);
        } else if (!conn->paused && conn->deadline <= now) {
            expired.push_back(conn);
        }
    }
    for (const auto &conn : stalled)
        drop(conn, "it took nothing the host sent for " + seconds_text(options.idle_timeout) +
                       " (tcp_idle_timeout)");
    for (const auto &conn : expired) {
        switch (conn->deadline_kind) {
        case Deadline::idle:
            drop(conn, "it sent no frame for " + seconds_text(options.idle_timeout) + " (tcp_idle_timeout)");
            break;
        case Deadline::frame:
            drop(conn, "a frame it began is not complete after " + seconds_text(options.frame_timeout) +
                           " (tcp_frame_timeout)");
            break;
        case Deadline::authentication:
            drop(conn, "no authentication within " + seconds_text(options.frame_timeout) + " (tcp_frame_timeout)");
            break;
        case Deadline::linger: close_connection(conn, {}, true); break;
        }
    }
    sweep_timer.expires_after(sweep_interval);
    sweep_timer.async_wait([this](const std::error_code &ec) {
        if (!ec) sweep();
    });
}

void TcpTransport::Impl::post_outgoing(Outgoing outgoing) {
    bool first = false;
    bool full = false;
    {
        std::lock_guard lock(outbox_mutex);
        first = outbox.empty();
        outbox_bytes = (first ? 0 : outbox_bytes) + outgoing.frame->size;
        full = outbox_bytes >= kWriteAtOnce;
        outbox.push_back(std::move(outgoing));
    }
    if (full && io.get_executor().running_in_this_thread()) {
        route_outgoing();
    } else if (first) {
        asio::post(io, [this] { route_outgoing(); });
    }
}

void TcpTransport::Impl::route_outgoing() {
    {
        std::lock_guard lock(outbox_mutex);
        std::swap(routing, outbox);
    }
    // Every frame is queued before any write starts, so that one write
    // gathers as many of them as it may.
    std::vector<ConnectionPtr> to_write;
    for (auto &outgoing : routing) {
        ConnectionPtr conn = route(outgoing.requester, outgoing.channel, outgoing.frame);
        if (conn && (to_write.empty() || to_write.back() != conn)) to_write.push_back(std::move(conn));
    }
    routing.clear();
    for (const auto &conn : to_write)
        if (!conn->closed && conn->writing == 0 && !conn->queue.empty()) write_queued(conn);
}

ConnectionPtr TcpTransport::Impl::route(std::uint64_t requester, const std::string &channel,
                                        const FramePtr &frame) {
    const auto it = connections.find(requester);
    if (it == connections.end()) return nullptr; // the requester is gone
    // A copy: enqueue may close the connection, which leaves the map.
    ConnectionPtr conn = it->second;
    conn->account->unrouted -= frame->size;
    if (!conn->channels.contains(channel)) return nullptr;
    enqueue(conn, frame, false);
    return conn;
}

void TcpTransport::Impl::enqueue(const ConnectionPtr &conn, const FramePtr &frame, bool write_now) {
    if (conn->closed) return;
    // One frame is always admitted, however large; beyond that the queue
    // holds at most tcp_queue_limit bytes.
    if (!conn->queue.empty() && conn->queued_bytes + frame->size > options.queue_limit) {
        drop(conn, "it fell behind: " + std::to_string(conn->queued_bytes) +
                       " bytes wait to be sent (tcp_queue_limit " + std::to_string(options.queue_limit) + ")");
        return;
    }
    conn->queue.push_back(frame);
    conn->queued_bytes += frame->size;
    conn->largest_frame = std::max(conn->largest_frame, frame->size);
    if (write_now && conn->writing == 0) write_queued(conn);
}

bool TcpTransport::Impl::write_direct(std::uint64_t requester, const std::string &channel,
                                      const zem::framing::MessageFrame &layout, const void *data, std::size_t size,
                                      std::uint32_t id) {
    // Small frames gather into one write, and a cut chunk is rewritten past
    // its head: both are built as frames.
    if (layout.cut || layout.size() < kPooledFrame || !io.get_executor().running_in_this_thread()) return false;
    // Frames handed over before it go first, also those being routed now.
    if (!routing.empty()) return false;
    {
        std::lock_guard lock(outbox_mutex);
        if (!outbox.empty()) return false;
    }
    const auto it = connections.find(requester);
    if (it == connections.end()) return false;
    const ConnectionPtr conn = it->second;
    if (conn->closed || conn->writing != 0 || !conn->queue.empty() || !conn->channels.contains(channel)) return false;
    // The transport's own bytes: the frame's head and the request id that
    // begins the payload.
    constexpr std::size_t kId = 4;
    std::array<std::uint8_t, zem::tcp::frame_head_size(std::string_view{}) + 255 + kId> head;
    const std::size_t head_size = layout.head + kId;
    zem::framing::write_message_frame(layout, channel, data, kId, head.data());
    set_request_id(head.data() + layout.head, id);
    const auto *rest = static_cast<const std::uint8_t *>(data) + kId;
    const std::size_t rest_size = size - kId;
    iovec parts[2] = {{head.data(), head_size}, {const_cast<std::uint8_t *>(rest), rest_size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t sent = ::sendmsg(conn->socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket or an error: the frame is queued, and the write that
    // waits for the socket sees the error and closes.
    if (sent <= 0) return false;
    conn->output_moved = Clock::now();
    const auto done = static_cast<std::size_t>(sent);
    if (done == head_size + rest_size) return true;
    auto tail = pool->make(head_size + rest_size - done);
    std::uint8_t *out = tail->bytes.get();
    if (done < head_size) out = std::copy(head.begin() + static_cast<std::ptrdiff_t>(done),
                                          head.begin() + static_cast<std::ptrdiff_t>(head_size), out);
    const std::size_t from = done > head_size ? done - head_size : 0;
    std::memcpy(out, rest + from, rest_size - from);
    enqueue(conn, std::move(tail));
    return true;
}

void TcpTransport::Impl::write_queued(const ConnectionPtr &conn) {
    std::vector<asio::const_buffer> buffers;
    for (const auto &frame : conn->queue) {
        if (buffers.size() == kMaxFramesPerWrite) break;
        buffers.emplace_back(frame->bytes.get(), frame->size);
    }
    conn->writing = buffers.size();
    conn->output_moved = Clock::now();
    asio::async_write(conn->socket, buffers, [this, conn](const std::error_code &ec, std::size_t) {
        for (; conn->writing > 0; --conn->writing) {
            conn->queued_bytes -= conn->queue.front()->size;
            conn->queue.pop_front();
        }
        conn->output_moved = Clock::now();
        if (conn->closed) {
            conn->queue.clear();
            conn->queued_bytes = 0;
            return;
        }
        if (ec) {
            close_connection(conn, ec.message(), conn->phase == Phase::refusing);
            return;
        }
        if (!conn->queue.empty()) {
            write_queued(conn);
        } else if (conn->phase == Phase::refusing && !conn->refusal_due) {
            // The refusal is out: the requester sees the end of the stream
            // and closes, which ends the connection here too.
            std::error_code ignored;
            conn->socket.shutdown(asio_tcp::socket::shutdown_send, ignored);
        }
        // What drained may let a held acknowledgement, or waiting starts, go on.
        if (conn->held && release_held(conn)) read_more(conn);
        if (!waiting_starts.empty()) let_starts_go();
    });
}

void TcpTransport::Impl::refuse(const ConnectionPtr &conn, const std::string &reason) {
    conn->phase = Phase::refusing;
    conn->refusal_due = false;
    conn->input.discard();
    set_deadline(conn, Deadline::linger);
    enqueue(conn, control_frame(zem::tcp::kRefused, reason));
}

void TcpTransport::Impl::end_transfers(const std::vector<std::uint32_t> &host_ids) {
    if (host_ids.empty()) return;
    for (const auto host_id : host_ids) sink.deliver(options.request_channel, terminate_record(host_id));
}

void TcpTransport::Impl::close_connection(const ConnectionPtr &conn, const std::string &why, bool quiet) {
    if (conn->closed) return;
    conn->closed = true;
    if (!quiet) log_about(conn, false, "tcp: " + conn->name() + " closed" + (why.empty() ? "" : ": " + why));
    if (std::exchange(conn->auth_waiting, false)) guard.waited(conn->source);
    conn->auth_timer.cancel();
    std::error_code ignored;
    conn->socket.close(ignored);
    {
        std::lock_guard lock(conn->account->mutex);
        conn->account->wake = nullptr;
    }
    conn->paused = false;
    conn->held.reset();
    // The starts that waited behind its own may go.
    if (std::exchange(conn->held_start, false) || !waiting_starts.empty())
        asio::post(io, [this] { let_starts_go(); });
    conn->backlog_retry.cancel();
    conn->input.release();
    // A write in flight still holds the frames at the front of the queue.
    if (conn->writing == 0) {
        conn->queue.clear();
        conn->queued_bytes = 0;
    }
    {
        std::lock_guard lock(listeners_mutex);
        for (const auto &channel : conn->channels) {
            const auto it = listeners.find(channel);
            if (it != listeners.end() && --it->second == 0) listeners.erase(it);
        }
        readers.erase(conn->id);
    }
    connections.erase(conn->id);
    if (conn->counted) {
        --served;
    } else {
        --lingering;
    }
    // Its transfers end now rather than at the service's idle purge.
    end_transfers(ids.forget(conn->id));
}

TcpTransport::TcpTransport(TcpOptions options, MessageSink &sink, ServiceLoop &loop)
    : impl_(std::make_unique<Impl>(std::move(options), sink, loop.context())) {}

TcpTransport::~TcpTransport() { close(); }

std::string TcpTransport::open() {
    asio_tcp::endpoint endpoint;
    std::string error;
    if (!resolve_listen_address(impl_->io, impl_->options.listen, endpoint, error)) return error;

    std::error_code ec;
    auto &acceptor = impl_->acceptor;
    const std::string wanted = endpoint_text(endpoint);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio_tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "cannot listen on " + wanted + ": " + ec.message();
    impl_->where = endpoint_text(acceptor.local_endpoint(ec));

    // Connections are taken once the service runs its loop.
    impl_->start_accept();
    impl_->sweep();
    const auto &options = impl_->options;
    log_info("tcp: listening on " + impl_->where + " for at most " + std::to_string(options.max_connections) +
             " connections (" +
             (options.secret.empty() ? std::string("no authentication")
                                     : "requesters authenticate with the secret of " + options.secret_file) +
             ")");
    return {};
}

std::string TcpTransport::describe() const { return "tcp " + impl_->where; }

bool TcpTransport::listen(const std::string &) { return true; }

void TcpTransport::unlisten(const std::string &) {}

int TcpTransport::send(const std::string &channel, const void *data, std::size_t size) {
    if (impl_->closed) return -1;
    if (kFrameOverhead + channel.size() + size > zem::tcp::kMaxFrame) {
        log_error("tcp: a message of " + std::to_string(size) + " bytes on " + channel +
                  " exceeds the frame limit");
        return -1;
    }
    {
        std::lock_guard lock(impl_->listeners_mutex);
        if (!impl_->listeners.contains(channel)) return -1;
    }
    // A message without a request id answers nobody in particular: it has
    // nowhere to go.
    const auto host_id = request_id_of(static_cast<const std::uint8_t *>(data), size);
    if (!host_id) return -1;
    // One whose requester is gone is dropped; its transfer is being ended.
    const auto owner = impl_->ids.outbound(*host_id);
    if (!owner) return 0;
    // A data chunk goes as far as its length to a requester that reads short chunks.
    Impl::Reader reader;
    {
        std::lock_guard lock(impl_->listeners_mutex);
        const auto it = impl_->readers.find(owner->requester);
        if (it == impl_->readers.end()) return 0; // it closed meanwhile
        reader = it->second;
    }
    const auto layout = zem::framing::message_frame(channel, data, size, reader.short_chunks);
    if (impl_->write_direct(owner->requester, channel, layout, data, size, static_cast<std::uint32_t>(owner->id)))
        return 0;
    // The one copy of the payload: into a buffer behind the frame's head.
    auto frame = impl_->pool->make(layout.size());
    zem::framing::write_message_frame(layout, channel, data, layout.payload, frame->bytes.get());
    set_request_id(frame->bytes.get() + layout.head, static_cast<std::uint32_t>(owner->id));
    // Counted as the connection's output from now on, so that its next
    // acknowledgement waits while the frame is on its way.
    reader.account->unrouted += frame->size;
    impl_->post_outgoing({owner->requester, channel, std::move(frame)});
    return 0;
}

void TcpTransport::close() {
    if (impl_->closed.exchange(true)) return;
    // The loop has stopped: nothing else touches the connections now.
    std::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->accept_retry.cancel();
    impl_->sweep_timer.cancel();
    impl_->start_retry.cancel();
    {
        std::lock_guard lock(impl_->starts->mutex);
        impl_->starts->wake = nullptr;
    }
    const auto open_connections = impl_->connections;
    for (const auto &[number, conn] : open_connections)
        impl_->close_connection(conn, "the host shuts down", conn->phase == Phase::refusing);
}

bool split_listen_address(const std::string &text, std::string &host, std::uint16_t &port,
                          std::string &error) {
    if (text.empty()) {
        host = "127.0.0.1";
        port = zem::tcp::kDefaultPort;
        return true;
    }
    std::string port_text;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "listen address \"" + text + "\": expected [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            error = "listen address \"" + text + "\": expected HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    unsigned long long number = 0;
    if (!parse_whole_number(port_text, number) || number > 65535) {
        error = "listen address \"" + text + "\": the port must be a number from 0 to 65535";
        return false;
    }
    if (host.empty()) host = "127.0.0.1";
    port = static_cast<std::uint16_t>(number);
    return true;
}

bool listen_address_is_loopback(const std::string &text, bool &loopback, std::string &error) {
    asio::io_context io;
    asio_tcp::endpoint endpoint;
    if (!resolve_listen_address(io, text, endpoint, error)) return false;
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    loopback = address.is_loopback();
    return true;
}

std::size_t default_max_connections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    if (limit.rlim_cur <= kReservedDescriptors + kDescriptorsPerConnection) return 1;
    return static_cast<std::size_t>((limit.rlim_cur - kReservedDescriptors) / kDescriptorsPerConnection);
}

} // namespace zem::host
