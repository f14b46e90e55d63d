// The embedded TCP transport of zem-host, requester side: one connection,
// length-prefixed frames (include/zem/tcp_frame.h), plain POSIX sockets.
//
// Connecting includes the host's greeting: the transport reads HELLO, keeps
// what it announces, and when the host asks for a secret presents it and
// waits for READY. A REFUSED frame ends whatever waits at once, with the
// host's reason: `closed` when the host is busy, `refused` otherwise.
#pragma once

#include "client/transport.h"
#include "framing/frame_input.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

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
    TransportStatus flush(std::chrono::milliseconds timeout) override;
    std::string peer() const override { return peer_; }
    HostAnnouncement announced() const override { return announced_; }
    void watch_before_sleeping(bool allowed) override { watching_ = allowed; }

private:
    TcpTransport(int fd, std::string peer);
    TransportStatus greet(const std::string &secret, std::chrono::steady_clock::time_point deadline);
    // Reads until `done` holds; the status of the connection otherwise.
    template <typename Done>
    TransportStatus wait_until(Done done, std::chrono::steady_clock::time_point deadline, const char *what);
    // Appends a control frame to the held-back output.
    void hold(std::uint8_t type, const std::string &channel, const void *data, std::size_t size);
    // Writes the held-back output, then `size` more bytes from `data`,
    // without copying them.
    TransportStatus write_out(const void *data, std::size_t size, std::chrono::steady_clock::time_point deadline);
    // Reads what the socket holds into the input buffer, as much as fits
    // (with backlog, while a write waits: all of it, up to a limit); false
    // when the connection ended or failed (status_ says why).
    bool read_available(bool backlog = false);
    // poll for p's events until the deadline, after a watch (see kWatch)
    // where the last waits ended soon.
    int wait_for(pollfd &p, std::chrono::steady_clock::time_point deadline);
    // Records that the connection ended, unless it already failed; a REFUSED
    // frame waiting in the input gives the reason instead of `why`.
    void lost(const std::string &why);
    // Records the reason of a REFUSED frame.
    void refused(std::string reason);
    // Takes complete frames off the input buffer until one is a message;
    // false when none is there. HELLO, READY and REFUSED change the state.
    // The message's bytes are lent from the input buffer.
    bool next_frame(Message &out);

    int fd_;
    std::string peer_;
    // Received bytes: a message's bytes are lent from here until the next call.
    framing::FrameInput input_;
    // Small frames not yet written: the acknowledgements of chunks that
    // arrived together go out in one write, before the transport waits.
    std::vector<std::uint8_t> output_;
    std::size_t handed_out_ = 0; // bytes of messages received since output_ began to fill
    TransportStatus status_;
    bool greeted_ = false; // HELLO came
    bool ready_ = false;   // READY came
    std::string auth_;     // what HELLO says of authentication
    bool short_chunks_ = false; // the host reads short chunks, and is told that this side does
    HostAnnouncement announced_;
    bool watching_ = false;      // a wait may watch before it sleeps
    bool waits_end_soon_ = true; // the last wait ended within a watch
};

} // namespace zem
