// What a requester is told about reaching a NATS server: TLS, credentials
// and its inbox prefix, from its options, the URL and the environment.
//
// Credentials come from one place: the options (--creds, --nkey, --user
// with --password-file, --token-file) or the URL's USER:PASSWORD@ or TOKEN@,
// and only when neither gives any, from the environment (NATS_CREDS,
// NATS_NKEY, NATS_USER with NATS_PASSWORD, NATS_TOKEN). Two kinds at once are
// a usage error. TLS files fall back to NATS_CA, NATS_CERT and NATS_KEY, the
// inbox prefix to NATS_INBOX_PREFIX.
#pragma once

#include "nats_access/connection_setup.h"

#include <string>

namespace zem {

// The NATS variables of the environment, read once by the command-line tool.
struct NatsEnvironment {
    std::string user, password, token, creds, nkey; // NATS_USER, NATS_PASSWORD, ...
    std::string ca, cert, key;                      // NATS_CA, NATS_CERT, NATS_KEY
    std::string inbox_prefix;                       // NATS_INBOX_PREFIX

    static NatsEnvironment read();
};

struct NatsOptions {
    bool tls = false;            // TLS or no connection (as a tls:// URL)
    std::string tls_ca_file;     // the authorities that sign the server's certificate
    std::string tls_cert_file;   // the requester's certificate, when the server checks clients
    std::string tls_key_file;    // its key
    bool tls_insecure = false;   // the server's certificate and name are not verified
    std::string creds_file;      // a .creds file: the user's JWT and NKey seed
    std::string nkey_file;       // a file with the user's NKey seed
    std::string user;            // the user name, with password_file
    std::string password_file;   // the password, one trailing newline ignored
    std::string token_file;      // the token, one trailing newline ignored
    std::string inbox_prefix;    // beneath which the requester's inbox is made (default "_INBOX")
    NatsEnvironment environment; // fallbacks; empty unless the caller reads it

    // True when an option above (not the environment) is set.
    bool given() const;
};

// How the requester's NATS transport connects.
struct NatsConnection {
    nats_access::ConnectSettings settings;
    std::string inbox_prefix = "_INBOX";
};

// Resolves the URL and the options into a connection; empty on success,
// else a usage error that holds no credential.
std::string resolve_nats_options(const std::string &url, const NatsOptions &options, NatsConnection &out);

} // namespace zem
