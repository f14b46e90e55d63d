// The embedded TCP transport of zem-host, requester side: one connection,
// length-prefixed frames (include/zem/tcp_frame.h), plain POSIX sockets.
//
// Connecting includes the host's greeting: the transport reads HELLO, keeps
// what it announces, and when the host asks for a secret presents it and
// waits for READY. A REFUSED frame ends whatever waits at once, with the
// host's reason: `closed` when the host is busy, `refused` otherwise.
#pragma once

#include "client/transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zem {

class TcpTransport final : public Transport {
public:
    // Connects to host:port and completes the greeting within `timeout`,
    // presenting `secret` when the host asks for one (empty: none). Null
    // with `status` saying why when the host cannot be reached or turns the
    // requester away.
    static std::unique_ptr<TcpTransport> connect(const std::string &host, std::uint16_t port,
                                                 std::chrono::milliseconds timeout, const std::string &secret,
                                                 TransportStatus &status);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport &) = delete;
    TcpTransport &operator=(const TcpTransport &) = delete;

    TransportStatus listen(const std::string &channel) override;
    TransportStatus send(const std::string &channel, const void *data, std::size_t size,
                         std::chrono::milliseconds timeout) override;
    TransportStatus receive(Message &out, std::chrono::milliseconds timeout) override;
    std::string peer() const override { return peer_; }
    HostAnnouncement announced() const override { return announced_; }

private:
    TcpTransport(int fd, std::string peer);
    TransportStatus greet(const std::string &secret, std::chrono::steady_clock::time_point deadline);
    // Reads until `done` holds; the status of the connection otherwise.
    template <typename Done>
    TransportStatus wait_until(Done done, std::chrono::steady_clock::time_point deadline, const char *what);
    TransportStatus write_all(const std::uint8_t *bytes, std::size_t size,
                              std::chrono::steady_clock::time_point deadline);
    // Reads what the socket holds into the input buffer; false when the
    // connection ended or failed (status_ says why).
    bool read_available();
    // Records that the connection ended, unless it already failed; a REFUSED
    // frame waiting in the input gives the reason instead of `why`.
    void lost(const std::string &why);
    // Records the reason of a REFUSED frame.
    void refused(std::string reason);
    // Takes complete frames off the input buffer until one is a message;
    // false when none is there. HELLO, READY and REFUSED change the state.
    bool next_frame(Message &out);

    int fd_;
    std::string peer_;
    std::vector<std::uint8_t> input_;
    std::size_t input_start_ = 0;
    TransportStatus status_;
    bool greeted_ = false; // HELLO came
    bool ready_ = false;   // READY came
    std::string auth_;     // what HELLO says of authentication
    HostAnnouncement announced_;
};

} // namespace zem
