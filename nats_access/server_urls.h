// The server URLs of a NATS connection as zem and zem-host take them: one
// URL or several separated by commas, each SCHEME://[USER:PASSWORD@|TOKEN@]
// HOST[:PORT] with SCHEME nats or tls. Credentials in a URL are
// percent-decoded (a password with '@', ':', '/', ',' or '%' is written with
// %40, %3A, %2F, %2C and %25) and taken out of the URL: they reach the server
// only through the credential options of the connection, and no message
// shows them.
#pragma once

#include "nats_access/credentials.h"

#include <string>
#include <string_view>
#include <vector>

namespace zem::nats_access {

struct ServerUrls {
    std::vector<std::string> servers; // each URL without its credentials
    bool tls = false;                 // some URL has the tls:// scheme
    Credentials credentials;          // from the URLs: none, user_password or token
};

// False with `error` set when the text is not such a list or its URLs carry
// different credentials. `error` never holds a credential.
bool parse_server_urls(std::string_view text, ServerUrls &out, std::string &error);

// The text with everything between each "://" and the last '@' before the
// next URL's host replaced by "***": fit for any message, whatever the
// credentials hold.
std::string redact_urls(std::string_view text);

// The servers of a parsed list, comma-separated, for messages.
std::string describe_servers(const ServerUrls &urls);

// Decodes %XX sequences; false when a '%' is not followed by two hex digits.
bool percent_decode(std::string_view text, std::string &out);

} // namespace zem::nats_access
