/*
 * Runs a loopback TCP listener on its own thread that serves one requester at a time. Each
 * requester gets a HELLO carrying the auth mode, buffer size and window. Incoming frames are then
 * handled by type: AUTH is checked against the required secret, LISTEN channels are logged, and
 * every other frame is decoded into a Received for the test's handler. The test thread and the
 * fake's thread share handlers, settings and logs under mutex_, and changed_ wakes wait_for
 * whenever something is recorded. connection_ has no lock, so the sending methods belong in a
 * handler or idle callback, which run on the fake's thread.
 */
#include "fake_service.h"

#include "client/record_codec.h"
#include "zem/tcp_frame.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace zem::test {

FakeService::FakeService(int buffer_size, int window) : buffer_size_(buffer_size), window_(window) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Leaving sin_port zero lets the kernel pick a free port, which getsockname reads back into
    // addr; any failed step throws before the thread exists.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        ::pipe2(wake_fd_, O_CLOEXEC) != 0)
        throw std::runtime_error("fake service: cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so run only ever sees a bound listener and an open wake pipe.
    thread_ = std::thread([this] { run(); });
}

FakeService::~FakeService() {
    const char stop = 1;
    // One byte on the wake pipe makes the poll in run or serve return at once; the byte is never
    // read, so the pipe stays readable for either loop.
    ssize_t ignored = ::write(wake_fd_[1], &stop, 1);
    (void)ignored;
    // Joining before the closes keeps the thread from polling descriptors that are already closed.
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
}

void FakeService::on_message(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// quiet_ becomes serve's poll timeout only while an idle handler is set; otherwise serve polls
// every 100 ms, so a handler set mid-connection is picked up within that time.
void FakeService::on_idle(std::chrono::milliseconds quiet, std::function<void(FakeService &)> handler) {
    std::lock_guard lock(mutex_);
    quiet_ = quiet;
    idle_handler_ = std::move(handler);
}

// Read when a connection is accepted, to choose auth=none or auth=secret in HELLO, and again for
// each AUTH frame.
void FakeService::require_secret(std::string secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
}

void FakeService::refuse_connections(std::string reason) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(reason);
}

std::vector<std::string> FakeService::secrets_presented() const {
    std::lock_guard lock(mutex_);
    return secrets_;
}

void FakeService::run() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        // p is rebuilt with revents zero on each pass, so an interrupted poll falls through to the
        // continue below; any other poll error ends the thread.
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        // Any event on the wake pipe, even a hangup, stops the thread before another accept.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Set before refuse or send_bytes, which both send on connection_.
        connection_ = fd;
        std::string secret, refusal;
        {
            std::lock_guard lock(mutex_);
            secret = secret_;
            refusal = refusal_;
        }
        // A refusal replaces HELLO; refuse leaves connection_ at -1, so nothing is closed twice.
        if (!refusal.empty()) {
            refuse(refusal);
            continue;
        }
        // With no secret, buffer_size 4096 and window 20, the payload is
        // "version=1\nauth=none\nbuffer_size=4096\nwindow=20\n".
        send_bytes(tcp::encode_control(tcp::kHello, "version=1\nauth=" + std::string(secret.empty() ? "none" : "secret") +
                                                         "\nbuffer_size=" + std::to_string(buffer_size_) +
                                                         "\nwindow=" + std::to_string(window_) + "\n"));
        serve(fd);
        // serve may already have closed the connection through refuse or disconnect, leaving -1.
        if (connection_ >= 0) ::close(connection_);
        connection_ = -1;
    }
}

void FakeService::serve(int fd) {
    std::vector<std::uint8_t> input;
    for (;;) {
        // Copied under the lock on every pass, so a handler set after the connection began takes
        // effect on the next read.
        Handler handler;
        std::function<void(FakeService &)> idle;
        std::chrono::milliseconds quiet;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
            idle = idle_handler_;
            quiet = quiet_;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        const int rc = ::poll(p, 2, idle ? static_cast<int>(quiet.count()) : 100);
        if (rc < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (rc == 0) {
            // Runs once per quiet period with no input, again and again while the requester stays
            // silent.
            if (idle) idle(*this);
            continue;
        }
        // POLLHUP and POLLERR still go on to recv, whose zero or negative result ends serve.
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::uint8_t chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        // input keeps an incomplete frame from earlier reads until the rest arrives.
        input.insert(input.end(), chunk, chunk + n);
        std::size_t start = 0;
        // A frame is a 4-byte header, from which frame_body_length reads the body length, then
        // that many body bytes. With 10 bytes buffered and a body length of 12, only 6 body bytes
        // are present, so the loop waits for more.
        while (input.size() - start >= 4) {
            const std::uint32_t body = tcp::frame_body_length(input.data() + start);
            if (input.size() - start - 4 < body) break;
            auto frame = tcp::decode_frame_body(input.data() + start + 4, body);
            start += 4 + body;
            // A body that does not decode ends the connection; run then closes it.
            if (!frame) return;
            if (frame->type == tcp::kAuth) {
                const std::string presented(frame->payload.begin(), frame->payload.end());
                std::string secret;
                {
                    std::lock_guard lock(mutex_);
                    // Recorded before the comparison, so wrong secrets also show up in
                    // secrets_presented.
                    secrets_.push_back(presented);
                    secret = secret_;
                }
                if (presented != secret) {
                    refuse("authentication failed");
                    return;
                }
                send_bytes(tcp::encode_control(tcp::kReady, ""));
                continue;
            }
            if (frame->type == tcp::kListen) {
                std::lock_guard lock(mutex_);
                // The notify wakes waiters, but wait_for's predicate sees only received_.
                listened_.push_back(frame->channel);
                changed_.notify_all();
                continue;
            }
            DecodedRecord record;
            // Frames whose record does not decode at buffer_size_ are dropped without a Received.
            if (!record.decode(frame->payload, buffer_size_)) continue;
            Received r;
            r.channel = frame->channel;
            r.request_id = record->request_id;
            r.action = record->action;
            r.flags = record->flags;
            // Null strings in the record become empty strings.
            r.source = record->source ? record->source : "";
            r.destination = record->destination ? record->destination : "";
            r.net_dir = record->net_dir ? record->net_dir : "";
            r.offset = record->offset;
            r.length = record->length;
            r.final = record->final;
            r.total_size = record->total_size;
            if (record->data && record->length > 0)
                r.data.assign(record->data, record->data + record->length);
            {
                std::lock_guard lock(mutex_);
                received_.push_back(r);
                changed_.notify_all();
            }
            // The handler runs without the lock held, so it may call received() or the other
            // locking methods.
            if (handler) handler(*this, r);
            if (connection_ < 0) return; // the handler disconnected
        }
        // Consumed bytes are dropped once per read, not once per frame.
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(start));
    }
}

void FakeService::send_frame(const std::string &channel, const std::vector<std::uint8_t> &payload) {
    send_bytes(tcp::encode_frame(tcp::kMessage, channel, payload.data(), payload.size()));
}

void FakeService::send_bytes(const std::vector<std::uint8_t> &frame) {
    // With no open connection, the frame is dropped silently.
    if (connection_ < 0) return;
    std::size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE in the test
        // process; the loop resends what a partial send left.
        const ssize_t n = ::send(connection_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void FakeService::reply(std::int32_t id, std::int32_t action, std::int32_t final, std::uint64_t total_size,
                        std::int32_t cause, const std::string &words) {
    zem_request_data record{};
    // Empty words leave net_dir null, so the record then carries no strings at all.
    if (!words.empty()) record.net_dir = const_cast<char *>(words.c_str());
    record.request_id = id;
    record.action = action;
    record.final = final;
    record.total_size = total_size;
    record.offset = cause;
    std::vector<std::uint8_t> bytes;
    encode_record(record, buffer_size_, bytes);
    send_frame("ZemQkBrAckSvc", bytes);
}

void FakeService::chunk(std::int32_t id, const void *data, int length, std::int32_t final,
                        std::uint64_t total_size, std::int32_t action) {
    // Zero-filled to buffer_size_ bytes; a length of zero or below copies nothing.
    std::vector<char> buffer(static_cast<std::size_t>(buffer_size_));
    // A length above the buffer size is sent as claimed, with the bytes that fit.
    if (length > 0) std::copy_n(static_cast<const char *>(data), std::min(length, buffer_size_), buffer.begin());
    zem_request_data record{};
    record.request_id = id;
    record.action = action;
    record.length = length;
    record.final = final;
    record.total_size = total_size;
    record.data = buffer.data();
    record.source = const_cast<char *>("/srv/zem/source");
    std::vector<std::uint8_t> bytes;
    encode_record(record, buffer_size_, bytes);
    send_frame("ZemQkBrService", bytes);
}

void FakeService::disconnect() {
    // A second call does nothing, since connection_ is already -1.
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
}

void FakeService::refuse(const std::string &reason) {
    send_bytes(tcp::encode_control(tcp::kRefused, reason));
    // As the host does: the requester sees the end of the stream after the
    // reason, and nothing it sent meanwhile resets the connection first.
    if (connection_ >= 0) ::shutdown(connection_, SHUT_WR);
    disconnect();
}

std::vector<Received> FakeService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool FakeService::wait_for(const std::function<bool(const std::vector<Received> &)> &predicate,
                           std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it must not call the fake's locking methods. It
    // returns true as soon as the predicate holds, or false once limit passes.
    return changed_.wait_for(lock, limit, [&] { return predicate(received_); });
}

std::vector<std::string> FakeService::listened() const {
    std::lock_guard lock(mutex_);
    return listened_;
}

} // namespace zem::test
