// The requester's TCP transport against a raw peer on a loopback socket:
// frames of any size arrive whole however the bytes are cut, messages it
// holds back leave before it waits, and neither side waits for the other
// when both send at once.
#include "client/tcp_transport.h"
#include "zem/tcp_frame.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

namespace zem::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One accepted connection on a loopback port, with blocking reads and
// writes; it greets the transport with HELLO on its first accept.
class RawPeer {
public:
    RawPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listener_);
    }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    std::uint16_t port() const { return port_; }

    // Connects a transport and accepts its connection.
    std::unique_ptr<TcpTransport> connect() {
        auto hello = tcp::encode_control(tcp::kHello, "version=1\nauth=none\n");
        auto accepted = std::async(std::launch::async, [&] {
            fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A test that fails leaves no peer thread blocked for good.
            const timeval limit{30, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            write(hello);
        });
        TransportStatus status;
        auto transport = TcpTransport::connect("127.0.0.1", port_, 10s, "", status);
        accepted.get();
        EXPECT_TRUE(transport) << status.text;
        return transport;
    }

    void write(const Bytes &bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("the transport is gone");
            done += static_cast<std::size_t>(n);
        }
    }
    // The next frame the transport sent: channel and payload.
    std::optional<tcp::Frame> read_frame() {
        std::uint8_t prefix[4];
        if (!read_exact(prefix, 4)) return std::nullopt;
        Bytes body(tcp::frame_body_length(prefix));
        if (!read_exact(body.data(), body.size())) return std::nullopt;
        return tcp::decode_frame_body(std::move(body));
    }

private:
    bool read_exact(std::uint8_t *to, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::recv(fd_, to + done, size - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int listener_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A payload whose bytes tell where they stand and which message they are of.
Bytes payload_of(std::size_t size, std::uint8_t tag) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + tag);
    return bytes;
}

Bytes frame_of(const std::string &channel, const Bytes &payload) {
    return tcp::encode_frame(tcp::kMessage, channel, payload.data(), payload.size());
}

Bytes bytes_of(const Message &message) { return {message.bytes().begin(), message.bytes().end()}; }

TEST(TcpTransport, FramesOfAnySizeArriveWholeHoweverTheBytesAreCut) {
    RawPeer peer;
    auto transport = peer.connect();
    ASSERT_TRUE(transport);
    const std::vector<std::size_t> sizes = {0, 1, 7168, 300000, 3 * 1024 * 1024 + 5, 5, 1024 * 1024, 2};
    std::vector<Bytes> payloads;
    Bytes stream;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        payloads.push_back(payload_of(sizes[i], static_cast<std::uint8_t>(i)));
        const Bytes frame = frame_of(i % 2 ? "odd" : "even", payloads.back());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // The stream goes out in pieces of awkward sizes, cutting prefixes,
    // names and payloads alike.
    auto writer = std::async(std::launch::async, [&] {
        const std::size_t pieces[] = {1, 3, 2, 4097, 65537, 7, 262143, 1000003};
        std::size_t at = 0;
        for (std::size_t k = 0; at < stream.size(); ++k) {
            const std::size_t n = std::min(pieces[k % std::size(pieces)], stream.size() - at);
            peer.write({stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + n)});
            at += n;
            if (k % 5 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        Message message;
        const TransportStatus st = transport->receive(message, 20s);
        ASSERT_TRUE(st) << st.text;
        EXPECT_EQ(message.channel, i % 2 ? "odd" : "even");
        EXPECT_TRUE(bytes_of(message) == payloads[i]) << "message " << i << " of " << sizes[i] << " bytes";
    }
    writer.get();
}

TEST(TcpTransport, HeldMessagesLeaveBeforeItWaitsAndOnFlush) {
    RawPeer peer;
    auto transport = peer.connect();
    ASSERT_TRUE(transport);
    // The peer answers only once it has the three small messages: were they
    // still held while the transport waits, neither side would move.
    auto answerer = std::async(std::launch::async, [&] {
        for (std::uint8_t tag = 1; tag <= 3; ++tag) {
            const auto frame = peer.read_frame();
            if (!frame || frame->payload != payload_of(10, tag)) return false;
        }
        peer.write(frame_of("reply", payload_of(4, 9)));
        const auto flushed = peer.read_frame();
        return flushed && flushed->payload == payload_of(20, 4);
    });
    for (std::uint8_t tag = 1; tag <= 3; ++tag)
        ASSERT_TRUE(transport->send("request", payload_of(10, tag).data(), 10, 5s));
    Message reply;
    ASSERT_TRUE(transport->receive(reply, 20s));
    EXPECT_EQ(bytes_of(reply), payload_of(4, 9));
    ASSERT_TRUE(transport->send("request", payload_of(20, 4).data(), 20, 5s));
    ASSERT_TRUE(transport->flush(5s));
    EXPECT_TRUE(answerer.get());
}

TEST(TcpTransport, ALargeSendReadsWhatThePeerSendsMeanwhile) {
    RawPeer peer;
    auto transport = peer.connect();
    ASSERT_TRUE(transport);
    // The peer sends far more than the sockets hold before it reads
    // anything: the transport's write of a large message must take it in
    // meanwhile, or both would wait forever.
    const Bytes large = payload_of(16 * 1024 * 1024, 7);
    auto peer_side = std::async(std::launch::async, [&] {
        for (std::uint8_t tag = 0; tag < 64; ++tag) peer.write(frame_of("flood", payload_of(256 * 1024, tag)));
        const auto frame = peer.read_frame();
        return frame && frame->payload == large;
    });
    const TransportStatus sent = transport->send("request", large.data(), large.size(), 60s);
    ASSERT_TRUE(sent) << sent.text;
    for (std::uint8_t tag = 0; tag < 64; ++tag) {
        Message message;
        ASSERT_TRUE(transport->receive(message, 20s));
        EXPECT_TRUE(bytes_of(message) == payload_of(256 * 1024, tag)) << "message " << int(tag);
    }
    EXPECT_TRUE(peer_side.get());
}

} // namespace
} // namespace zem::test
