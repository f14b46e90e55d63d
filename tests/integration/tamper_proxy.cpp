/*
 * A loopback TCP proxy for tests. The constructor binds a free port and starts an accept thread;
 * for each requester that thread connects a new socket to the host and starts two pump threads,
 * one per direction. Each pump reads whole length-prefixed frames and hands message payloads to
 * tamper, which edits them in place without changing their size, then forwards the frame.
 * tampered_ and pass_ are atomics shared by every pump, so the pass count spans all connections.
 * mutex_ guards the socket and thread lists, and the destructor stops accepting before it shuts
 * sockets down and joins the pumps.
 */
#include "tamper_proxy.h"

#include "wire/zem_request_data.h"
#include "zem/tcp_frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zem::integration {
namespace {

// Loops over partial recv calls and retries on EINTR; an error or an orderly close, even in the
// middle of a read, returns false.
bool read_exact(int fd, std::uint8_t *out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
        // process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t be32(const std::uint8_t *p) {
    // Big-endian decode: bytes 00 00 01 02 give 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Where a record's data starts and how many valid bytes it has; false for
// a payload too short to be a data record.
bool locate_data(const std::vector<std::uint8_t> &record, std::size_t &at, std::uint32_t &length) {
    std::size_t position = 12; // request_id, action, flags
    for (int string = 0; string < 3; ++string) {
        if (position + 4 > record.size()) return false;
        // Each string is a 4-byte length followed by its bytes padded to a multiple of 4: length 5
        // advances position by 4 + 8 = 12.
        position += 4 + (be32(&record[position]) + 3) / 4 * 4;
    }
    // offset, length, final, total_size (two halves), the data count.
    if (position + 24 > record.size()) return false;
    // The data length is the second int after the strings, following offset.
    length = be32(&record[position + 4]);
    at = position + 24;
    // A length that reaches past the payload is reported as not a data record.
    return at + length <= record.size();
}

} // namespace

TamperProxy::TamperProxy(std::uint16_t host_port, Mode mode, std::string channel, int pass)
    : host_port_(host_port), mode_(mode), channel_(std::move(channel)), pass_(pass) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so the kernel picks a free port, which getsockname reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("the proxy cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // The accept thread starts only after port_ is set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TamperProxy::~TamperProxy() {
    // The order matters. Joining the acceptor first means no more sockets or pumps get added.
    // Shutting the sockets down under the lock unblocks the pumps' recv calls. Descriptors are
    // closed only after every pump has joined, so no pump is left using a closed descriptor.
    stopping_.store(true);
    acceptor_.join();
    ::close(listener_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &pump : pumps_) pump.join();
    for (const int fd : sockets_) ::close(fd);
}

void TamperProxy::accept_loop() {
    while (!stopping_.load()) {
        pollfd waiting{listener_, POLLIN, 0};
        // A 50 ms poll lets the loop notice stopping_ promptly; timeouts and poll errors just loop
        // again.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int requester = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (requester < 0) continue;
        const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(host_port_);
        std::lock_guard<std::mutex> lock(mutex_);
        // The requester socket is recorded even when the host connect fails, so the destructor
        // still closes it, and shutting it down shows the requester a closed connection.
        sockets_.push_back(requester);
        if (host < 0 || ::connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            if (host >= 0) ::close(host);
            ::shutdown(requester, SHUT_RDWR);
            continue;
        }
        sockets_.push_back(host);
        pumps_.emplace_back([this, requester, host] { pump(requester, host, true); });
        // Both pumps share the socket pair; to_host is true only for the requester-to-host
        // direction.
        pumps_.emplace_back([this, requester, host] { pump(host, requester, false); });
    }
}

void TamperProxy::pump(int from, int to, bool to_host) {
    std::vector<std::uint8_t> frame;
    for (;;) {
        std::uint8_t prefix[4];
        if (!read_exact(from, prefix, sizeof prefix)) break;
        const std::uint32_t length = be32(prefix);
        // A length under 3 cannot hold the type byte and the 2-byte name length; either bound ends
        // this connection.
        if (length < 3 || length > tcp::kMaxFrame) break;
        frame.assign(prefix, prefix + 4);
        frame.resize(4 + length);
        if (!read_exact(from, frame.data() + 4, length)) break;
        const std::uint8_t type = frame[4];
        const std::size_t name_length = (std::size_t(frame[5]) << 8) | frame[6];
        // A name length that overruns the frame leaves the frame forwarded unchanged.
        if (7 + name_length <= frame.size()) {
            const std::string channel(reinterpret_cast<const char *>(&frame[7]), name_length);
            std::vector<std::uint8_t> payload(frame.begin() + static_cast<long>(7 + name_length), frame.end());
            tamper(type, channel, payload, to_host);
            // tamper never resizes the payload, so the original length prefix stays valid.
            std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<long>(7 + name_length));
        }
        if (!write_all(to, frame.data(), frame.size())) break;
    }
    // Either end going away ends the other direction too.
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

void TamperProxy::tamper(std::uint8_t type, const std::string &channel, std::vector<std::uint8_t> &payload,
                         bool to_host) {
    // Only message frames long enough for request_id, action and flags are considered.
    if (type != tcp::kMessage || payload.size() < 12) return;
    if (mode_ == Mode::strip) {
        if (!to_host) return;
        // flags is the third int, in network order: the digest bits sit in
        // its third byte.
        constexpr std::uint32_t bits = ZEM_FLAG_DIGEST | ZEM_FLAG_DIGEST_SHA256;
        // tampered_ is set only when a digest bit was actually present before being cleared.
        if (payload[10] & (bits >> 8)) tampered_.store(true);
        payload[10] &= static_cast<std::uint8_t>(~(bits >> 8));
        return;
    }
    // Once any flip has happened, no later record is altered.
    if (channel != channel_ || tampered_.load()) return;
    std::size_t at = 0;
    std::uint32_t length = 0;
    // Records without data bytes do not count against pass_.
    if (!locate_data(payload, at, length) || length == 0) return;
    // fetch_sub returns the prior value. With pass 2, the first two data records see 2 and 1 and
    // go through, and the third sees 0 and is flipped.
    if (pass_.fetch_sub(1) > 0) return;
    // Flips the low bit of the middle data byte: a length of 7168 changes byte at + 3584, and a
    // length of 1 changes byte at.
    payload[at + length / 2] ^= 0x01;
    tampered_.store(true);
}

} // namespace zem::integration
