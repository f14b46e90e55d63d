// The NATS transport, requester side. Requests and acknowledgements are
// published on the channel's subject with the transport's own inbox as the
// reply subject; the host answers this requester alone, on
// "<inbox>.<channel>". The transport subscribes to "<inbox>.>" and to the
// inbox itself only, so no other requester's messages reach it and its own
// reach no other requester. Received messages are queued by the library's
// threads, under the channel their subject ends in, and taken by `receive`.
//
// The server's refusals end the waiting `receive` at once: a subject the
// user may not publish to (authorization, with the subject), and a request
// that nothing subscribes to, which the server answers on the inbox itself
// with "no responders" (no_host).
#pragma once

#include "client/nats_options.h"
#include "client/transport.h"

#include <chrono>
#include <memory>
#include <string>

namespace zem {

class NatsTransport final : public Transport {
public:
    // Connects and subscribes to the inbox. Null with `status` set on
    // failure: authentication, authorization, tls, or closed when the server
    // cannot be reached. The connection has the settings' name ("zem").
    static std::unique_ptr<NatsTransport> connect(const NatsConnection &connection,
                                                  std::chrono::milliseconds timeout,
                                                  TransportStatus &status);
    ~NatsTransport() override;
    NatsTransport(const NatsTransport &) = delete;
    NatsTransport &operator=(const NatsTransport &) = delete;

    // Messages of channel are those on "<inbox>.<channel>"; the inbox's
    // subscription is in force from connect on.
    TransportStatus listen(const std::string &channel) override;
    TransportStatus send(const std::string &channel, const void *data, std::size_t size,
                         std::chrono::milliseconds timeout) override;
    TransportStatus receive(Message &out, std::chrono::milliseconds timeout) override;
    void expect(std::int32_t first, std::int32_t last) override;
    std::string peer() const override { return peer_; }
    HostAnnouncement announced() const override { return announced_; }
    // Asks on the hello subject (zem/nats_hello.h); fails when the server
    // says no one subscribes to it.
    TransportStatus discover(const std::string &subject, std::chrono::milliseconds timeout) override;
    // The reply subject of every message sent ("<inbox prefix>.<unique id>").
    const std::string &inbox() const;

    struct State; // shared with the library's delivery threads

private:
    explicit NatsTransport(std::unique_ptr<State> state, std::string peer);
    TransportStatus subscribe_inbox(const std::string &prefix);
    std::unique_ptr<State> state_;
    std::string peer_;
    HostAnnouncement announced_;
};

} // namespace zem
