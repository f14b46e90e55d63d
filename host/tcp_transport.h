// The embedded transport: requesters connect over TCP and exchange the
// frames of zem/tcp_frame.h with the host.
//
// The service thread runs all connections, on its own loop: a message read
// waits for no other thread to take it, and the chunks the service makes of
// a batch of acknowledgements leave in one write, with no hand-over between
// threads on the way (on two processors such hand-overs cost more than the
// work they pass on). Every connection gets HELLO first and,
// when the host has a secret, must authenticate before anything else. Each
// connection has request ids of its own (RequestIds, the connection's number
// being the requester): ids are mapped on the way in, and a message of the
// service goes only to the connection whose id it carries, when that
// connection listens on the channel; a message that belongs to no open
// connection is dropped. When a connection closes, or gives up ids by using
// more than its share, the service gets a terminate for each of them.
//
// Everything a connection can make the host hold is bounded: a frame's
// buffer grows with the bytes that arrive, a begun frame must be complete
// within tcp_frame_timeout, a connection that sends nothing for
// tcp_idle_timeout is closed, the input it has waiting for the service
// thread is capped per connection (reading pauses for that connection
// alone), its outbound queue is capped (a connection that falls too far
// behind is closed), and a connection over tcp_max_connections is told the
// host is busy and closed. While a connection's output is backed up, its
// next acknowledgement (and what it sent after it) waits, so that a
// retrieve's window of large chunks waits in the socket rather than in the
// host; a connection that then takes nothing for tcp_idle_timeout is closed.
// Likewise, while the output waiting for all connections together is over
// tcp_output_limit, a message that begins a retrieve waits (in arrival
// order, at most about a second) before the service sees it, so that many
// retrieves beginning at once do not each have a window made before the
// first leaves. A connection that waits keeps no read buffer meanwhile.
#pragma once

#include "host_options.h"
#include "service_loop.h"
#include "transport.h"

#include <memory>

namespace zem::host {

class TcpTransport final : public Transport {
public:
    // Serves its connections on loop, which the service thread runs;
    // close() (and the destructor) only once that loop has stopped.
    TcpTransport(TcpOptions options, MessageSink &sink, ServiceLoop &loop);
    ~TcpTransport() override;

    std::string open() override;
    std::string describe() const override;
    bool listen(const std::string &channel) override;
    void unlisten(const std::string &channel) override;
    int send(const std::string &channel, const void *data, std::size_t size) override;
    void close() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Splits "HOST:PORT" ("[V6]:PORT" for IPv6); an empty host is 127.0.0.1.
// False with a reason when the text is not such an address.
bool split_listen_address(const std::string &text, std::string &host, std::uint16_t &port,
                          std::string &error);

// Resolves a listen address as the transport will and tells whether it lies
// on the loopback interface. False with a reason when it cannot be resolved.
bool listen_address_is_loopback(const std::string &text, bool &loopback, std::string &error);

// The default of tcp_max_connections: (descriptor soft limit - 64) / 4, at
// least 1, so that every connection can hold a few files of its transfers.
std::size_t default_max_connections();

} // namespace zem::host
