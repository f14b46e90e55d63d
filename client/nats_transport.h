// The NATS transport, requester side. Requests and acknowledgements are
// published on the channel's subject with the transport's own inbox as the
// reply subject; the host answers this requester alone, on
// "<inbox>.<channel>". The transport subscribes to "<inbox>.>" only, so no
// other requester's messages reach it and its own reach no other requester.
// Received messages are queued by the library's threads, under the channel
// their subject ends in, and taken by `receive`.
#pragma once

#include "client/transport.h"

#include <chrono>
#include <memory>
#include <string>

namespace zem {

class NatsTransport final : public Transport {
public:
    // Connects to a server URL (nats://[USER:PASSWORD@|TOKEN@]HOST:PORT, or
    // several separated by commas). Null with `error` set on failure.
    // The connection is named "zem" on the server.
    static std::unique_ptr<NatsTransport> connect(const std::string &url,
                                                  std::chrono::milliseconds timeout,
                                                  std::string &error);
    ~NatsTransport() override;
    NatsTransport(const NatsTransport &) = delete;
    NatsTransport &operator=(const NatsTransport &) = delete;

    // Messages of channel are those on "<inbox>.<channel>"; the inbox's
    // subscription is in force from connect on.
    TransportStatus listen(const std::string &channel) override;
    TransportStatus send(const std::string &channel, const void *data, std::size_t size,
                         std::chrono::milliseconds timeout) override;
    TransportStatus receive(Message &out, std::chrono::milliseconds timeout) override;
    void expect(std::int32_t request_id) override;
    std::string peer() const override { return peer_; }
    HostAnnouncement announced() const override { return announced_; }
    // Asks on the hello subject (zem/nats_hello.h); fails when the server
    // says no one subscribes to it.
    TransportStatus discover(const std::string &subject, std::chrono::milliseconds timeout) override;
    // The reply subject of every message sent ("_INBOX.<unique id>").
    const std::string &inbox() const;

    struct State; // shared with the library's delivery threads

private:
    explicit NatsTransport(std::unique_ptr<State> state, std::string peer);
    TransportStatus subscribe_inbox();
    std::unique_ptr<State> state_;
    std::string peer_;
    HostAnnouncement announced_;
};

} // namespace zem
