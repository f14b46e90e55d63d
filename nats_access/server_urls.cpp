/*
 * Parses a comma-separated list of NATS server URLs, lifting percent-decoded credentials out of
 * each one, and redacts credentials from URL text for messages. parse_server_urls walks the items
 * in order. It uses percent_decode for userinfo and same to demand that every URL carrying
 * credentials carries the same ones. Each URL is stored rebuilt as scheme, "://" and host. Error
 * texts name a URL by its position, never by its content.
 */
#include "nats_access/server_urls.h"

namespace zem::nats_access {
namespace {

// Only spaces and tabs count; an all-blank item becomes empty and then fails the scheme check.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool same(const Credentials &a, const Credentials &b) {
    return a.kind == b.kind && a.user == b.user && a.password == b.password && a.token == b.token;
}

} // namespace

bool percent_decode(std::string_view text, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two more characters: for "%4", of size 2, 0 + 2 >= 2 fails.
        if (i + 2 >= text.size()) return false;
        const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool parse_server_urls(std::string_view text, ServerUrls &out, std::string &error) {
    out = ServerUrls{};
    bool credentials_seen = false;
    std::size_t start = 0, number = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const std::string_view item = trimmed(text.substr(start, comma == std::string_view::npos ? text.size() - start
                                                                                                 : comma - start));
        ++number;
        const std::string which = "URL " + std::to_string(number) + " of the server list";
        const auto scheme_end = item.find("://");
        // An empty item, as after a trailing comma, has no "://" and is rejected here.
        if (scheme_end == std::string_view::npos) {
            error = which + " has no nats:// or tls:// scheme (a ',' inside credentials is written %2C)";
            return false;
        }
        const std::string_view scheme = item.substr(0, scheme_end);
        if (scheme != "nats" && scheme != "tls") {
            error = which + " has the scheme \"" + std::string(scheme) + "\"; expected nats:// or tls://";
            return false;
        }
        std::string_view rest = item.substr(scheme_end + 3);
        const auto at = rest.rfind('@');
        Credentials credentials;
        if (at != std::string_view::npos) {
            const std::string_view userinfo = rest.substr(0, at);
            rest = rest.substr(at + 1);
            if (!userinfo.empty()) {
                const auto colon = userinfo.find(':');
                bool decoded = true;
                if (colon == std::string_view::npos) {
                    credentials.kind = Credentials::Kind::token;
                    decoded = percent_decode(userinfo, credentials.token);
                } else {
                    credentials.kind = Credentials::Kind::user_password;
                    decoded = percent_decode(userinfo.substr(0, colon), credentials.user) &&
                              percent_decode(userinfo.substr(colon + 1), credentials.password);
                }
                if (!decoded) {
                    error = "the credentials in " + which +
                            " hold a '%' that is not followed by two hex digits (a '%' itself is written %25)";
                    return false;
                }
                // URLs without credentials may sit beside ones with them; only two different sets
                // are refused.
                if (credentials_seen && !same(credentials, out.credentials)) {
                    error = "the URLs of the server list carry different credentials";
                    return false;
                }
                credentials_seen = true;
                out.credentials = std::move(credentials);
            }
        }
        if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        if (rest.empty() || rest.find_first_of(" \t/?#") != std::string_view::npos) {
            error = which + " names no usable host (" + std::string(scheme) + "://HOST[:PORT])";
            return false;
        }
        if (scheme == "tls") out.tls = true;
        out.servers.push_back(std::string(scheme) + "://" + std::string(rest));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

std::string redact_urls(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto scheme = text.find("://", pos);
        if (scheme == std::string_view::npos) break;
        const std::size_t authority = scheme + 3;
        const auto next = text.find("://", authority);
        const std::size_t limit = next == std::string_view::npos ? text.size() : next;
        // The last '@' before the next "://" is taken; one lying before this URL's authority is in
        // earlier text and leaves this URL as it is.
        const auto at = text.substr(0, limit).rfind('@');
        out.append(text.substr(pos, authority - pos));
        if (at != std::string_view::npos && at >= authority) {
            out += "***";
            pos = at;
        } else {
            pos = authority;
        }
    }
    out.append(text.substr(pos));
    return out;
}

std::string describe_servers(const ServerUrls &urls) {
    std::string text;
    for (const auto &server : urls.servers) {
        // An empty list gives an empty string.
        if (!text.empty()) text += ',';
        text += server;
    }
    return text;
}

} // namespace zem::nats_access
