// Opening the transport that a URL names.
#pragma once

#include "client/nats_options.h"
#include "client/transport.h"

#include <chrono>
#include <memory>
#include <string>

namespace zem {

// tcp://HOST[:PORT] (IPv6 hosts in brackets), or nats:// and tls:// URLs
// (nats_access/server_urls.h), several separated by commas. An empty URL is
// the embedded transport on this machine, tcp://127.0.0.1 with the default
// port.
struct TransportUrl {
    enum Scheme { tcp, nats };
    Scheme scheme = tcp;
    std::string host;        // tcp only
    std::uint16_t port = 0;  // tcp only
    std::string url;         // formed (tcp), or the servers without credentials (nats)
    NatsConnection connection; // nats: how to connect, once resolve_nats_options filled it
};

// False with `error` set when the URL is not one of the forms above. No
// credential of the URL is part of `error` or `out.url`.
bool parse_transport_url(const std::string &text, TransportUrl &out, std::string &error);

// Connects; null with `status` saying why when the transport cannot be
// reached or the host or server turns the requester away. `secret` is
// presented to a tcp host that asks for one (empty: none).
std::unique_ptr<Transport> open_transport(const TransportUrl &url, std::chrono::milliseconds timeout,
                                          const std::string &secret, TransportStatus &status);

} // namespace zem
