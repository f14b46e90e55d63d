// What a URL names: the host's own TCP transport or NATS servers.
#pragma once

#include <cstdint>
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
};

// False with `error` set when the URL is not one of the forms above. No
// credential of the URL is part of `error` or `out.url`.
bool parse_transport_url(const std::string &text, TransportUrl &out, std::string &error);

} // namespace zem
