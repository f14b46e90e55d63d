// The host's settings: the attributes handed to the plug-in and the host's
// own settings, read from an INI file and from the command line.
#pragma once

#include "nats_access/connection_setup.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace zem::host {

enum class TransportKind { tcp, nats };

struct NatsOptions {
    std::string url = "nats://127.0.0.1:4222"; // one URL or a comma-separated list
    std::string user;
    std::string password;
    std::string password_file;
    std::string token;
    std::string token_file;
    std::string nkey_file;  // the host user's NKey seed
    std::string creds_file; // the host user's .creds file (JWT and seed)
    bool tls = false;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    bool tls_skip_verify = false;
    // How the host connects, resolved at start from the settings above
    // (URL list parsed, secret files read).
    nats_access::ConnectSettings connection;
};

struct TcpOptions {
    std::string listen; // HOST:PORT; empty = 127.0.0.1 and the default port
    // Bytes that may wait to be sent to one connection.
    std::size_t queue_limit = 64u * 1024 * 1024;
    // Bytes of one connection handed to the service thread and not yet
    // handled before the host stops reading that connection.
    std::size_t input_limit = 16u * 1024 * 1024;
    // Connections served at once; 0 = as many as the descriptor limit fits.
    std::size_t max_connections = 0;
    // While the output waiting in the host for all connections together
    // is over this many bytes, a message that begins a retrieve waits
    // before the service sees it; one that has waited start_wait goes
    // anyway, one at a time, so that no requester times out behind
    // long transfers. A hundred retrieves starting at once peak about 8 MiB
    // lower with 4 MiB than with 8 (and 7 lower with 8 than with 16), and
    // take about as long.
    std::size_t output_limit = 4u * 1024 * 1024;
    std::chrono::milliseconds start_wait{1000};
    // A frame, once begun, must be complete within this time.
    std::chrono::seconds frame_timeout{30};
    // A connection that sends no frame for this time is closed.
    std::chrono::seconds idle_timeout{300};
    std::string secret_file; // the shared secret's file; empty for none
    std::string secret;      // its content, read at start
    bool trusted_network = false; // listening beyond loopback without a secret
    // The service's chunk size and retrieve window, announced in HELLO.
    std::size_t buffer_size = 7168;
    std::size_t window = 20;
    // Where the records that end a closed connection's transfers go.
    std::string request_channel = "ZemBrQkService";
    // The channel of the service's acknowledgements, which wait while a
    // connection's output is backed up.
    std::string ack_channel = "ZemBrQkAckSvc";
};

struct HostOptions {
    std::map<std::string, std::string> attributes;
    TransportKind transport = TransportKind::tcp;
    TcpOptions tcp;
    NatsOptions nats;
    bool secure = false;
    std::string plugin; // empty = the installed plug-in
};

// Reads the [attributes] and [host] sections of an INI file into options.
// Returns an empty string on success, else what is wrong (file and line).
std::string load_config_file(const std::string &path, HostOptions &options);

// Applies one "NAME=VALUE" attribute override; empty string on success.
std::string apply_attribute_override(std::string_view assignment, HostOptions &options);

// "yes"/"no", "true"/"false", "on"/"off", "1"/"0"; false when unrecognised.
bool parse_bool(std::string_view text, bool &value);

// A whole decimal number without sign or spaces; false when it is not one or
// does not fit.
bool parse_whole_number(std::string_view text, unsigned long long &value);

} // namespace zem::host
