#include "client/transport_url.h"

#include "nats_access/server_urls.h"
#include "zem/tcp_frame.h"

#include <charconv>

namespace zem {

bool parse_transport_url(const std::string &text, TransportUrl &out, std::string &error) {
    out = TransportUrl{};
    if (text.empty()) {
        out.host = "127.0.0.1";
        out.port = tcp::kDefaultPort;
        out.url = "tcp://127.0.0.1:" + std::to_string(out.port);
        return true;
    }
    // rfind with position 0 only tests for a prefix, so a comma-separated list is recognised by
    // its first URL.
    if (text.rfind("nats://", 0) == 0 || text.rfind("tls://", 0) == 0) {
        nats_access::ServerUrls servers;
        if (!nats_access::parse_server_urls(text, servers, error)) return false;
        out.scheme = TransportUrl::nats;
        out.url = nats_access::describe_servers(servers);
        return true;
    }
    if (text.rfind("tcp://", 0) != 0) {
        error = "URL " + nats_access::redact_urls(text) + " is neither tcp://HOST:PORT nor nats://HOST:PORT";
        return false;
    }
    std::string rest = text.substr(6);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host, port;
    // A bracketed host may hold colons: "[::1]:9" gives host "::1" and port "9", while "[::1]"
    // leaves the port empty, and so the default.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            error = "URL " + nats_access::redact_urls(text) + " has an unclosed '['";
            return false;
        }
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "URL " + nats_access::redact_urls(text) + " has text after the host";
                return false;
            }
            port = after.substr(1);
        }
    } else {
        // The last colon splits host from port: "h:7" gives "h" and "7". With no colon, substr(0,
        // npos) keeps the whole text as the host.
        const auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/@ ") != std::string::npos) {
        error = "URL " + nats_access::redact_urls(text) + " names no usable host";
        return false;
    }
    unsigned value = tcp::kDefaultPort;
    if (!port.empty()) {
        // The whole port must be digits: "7x" stops before the end and is refused, as are "0" and
        // "70000".
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            error = "URL " + nats_access::redact_urls(text) + " has no valid port (1 to 65535)";
            return false;
        }
    }
    out.host = host;
    out.port = static_cast<std::uint16_t>(value);
    // A host holding a colon came from brackets, so the formed URL brackets it again.
    const bool v6 = host.find(':') != std::string::npos;
    out.url = "tcp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(out.port);
    return true;
}

} // namespace zem
