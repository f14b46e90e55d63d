// How zem and zem-host connect to a NATS server, in one place: the servers,
// the credentials, TLS and the connection's name become natsOptions, and
// what the server or the TLS layer refused becomes a named failure whose
// text holds no secret.
#pragma once

#include "nats_access/challenge_signer.h"
#include "nats_access/credentials.h"
#include "nats_access/server_urls.h"

#include <nats/nats.h>

#include <string>
#include <string_view>

namespace zem::nats_access {

struct TlsSettings {
    // TLS or no connection: a tls:// URL, an explicit setting, or any file
    // below asks for it.
    bool required = false;
    std::string ca_file;   // certificates that sign the server's; empty: the system's
    std::string cert_file; // the client's certificate (with key_file)
    std::string key_file;
    bool insecure = false; // the server's certificate and name are not verified
};

struct ConnectSettings {
    ServerUrls urls;         // servers without credentials
    Credentials credentials; // those of the URLs or of the options
    TlsSettings tls;
    std::string name;        // the connection's name in the server's monitoring
};

// Fills `options` from the settings; empty on success, else what is wrong
// (a file that cannot be used, say). TLS is asked for when `settings.tls`
// requires it or a URL has the tls:// scheme, and then the client never
// falls back to a plain connection. NKey and .creds users answer the
// server's challenge through `signer`, which must outlive the connection;
// connect with `connect` and the same signer.
std::string apply(const ConnectSettings &settings, natsOptions *options, ChallengeSigner &signer);

// What `apply` finds wrong with the settings (a file that cannot be read or
// used, say), found before any connection is tried; empty when nothing.
std::string validate(const ConnectSettings &settings);

// What a failed connection attempt or call ran into.
enum class Refusal {
    authentication, // the server refused the credentials, or wants some
    authorization,  // the user may not publish or subscribe to a subject
    tls,            // TLS was required and is not there, or its checks failed
    connection,     // the server cannot be reached, or the connection broke
};

struct Failure {
    Refusal refusal = Refusal::connection;
    std::string text; // what happened, in words, with the library's detail
};

// Whether the settings make the connection TLS or nothing.
bool tls_required(const ConnectSettings &settings);

// The failure of natsConnection_Connect with `status` under `settings`,
// read together with the library's last error of this thread.
Failure connect_failure(natsStatus status, const ConnectSettings &settings);

// The library's last error of this thread without its source position, or
// the status's text when there is none.
std::string library_error(natsStatus status);

// A server's "Permissions Violation for Publish to \"S\"" (or "Subscription
// to") as "publish to S" ("subscribe to S"); empty when the text is not one.
std::string permission_violation(std::string_view text);

} // namespace zem::nats_access
