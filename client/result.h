// What a requester operation ended with: a kind, which the command-line tool
// turns into its exit status, and a message in plain words.
#pragma once

#include <cstdint>
#include <string>

namespace zem {

enum class ErrorKind {
    none,        // success                                     exit 0
    usage,       // the request itself is wrong                 exit 2
    not_found,   // the source does not exist                   exit 3
    no_space,    // the destination's disk is full              exit 4
    failed,      // the service refused or failed, or I/O here  exit 5
    timeout,     // no answer within the timeout                exit 6
    connection,  // the transport cannot be reached or broke    exit 7
    authentication, // the NATS server refused the credentials  exit 8
    authorization,  // the NATS server forbids a subject        exit 9
    tls,         // TLS was required and failed or is missing   exit 10
    no_host,     // no host listens on the subject              exit 11
    integrity,   // the bytes failed the end-to-end digest      exit 12
    interrupted, // stopped by a signal                         exit 130
};

// The exit status of the command-line tool for a kind.
constexpr int exit_code(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::none: return 0;
    case ErrorKind::usage: return 2;
    case ErrorKind::not_found: return 3;
    case ErrorKind::no_space: return 4;
    case ErrorKind::failed: return 5;
    case ErrorKind::timeout: return 6;
    case ErrorKind::connection: return 7;
    case ErrorKind::authentication: return 8;
    case ErrorKind::authorization: return 9;
    case ErrorKind::tls: return 10;
    case ErrorKind::no_host: return 11;
    case ErrorKind::integrity: return 12;
    case ErrorKind::interrupted: return 130;
    }
    return 5;
}

// Whether a failure ends a run of several transfers: the rest would fail
// the same way.
constexpr bool ends_run(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::connection:
    case ErrorKind::timeout:
    case ErrorKind::interrupted:
    case ErrorKind::authentication:
    case ErrorKind::authorization:
    case ErrorKind::tls:
    case ErrorKind::no_host: return true;
    default: return false;
    }
}

struct Result {
    ErrorKind kind = ErrorKind::none;
    std::string message;        // empty on success
    std::uint64_t bytes = 0;    // data bytes moved (acknowledged by the host for a store)
    std::uint64_t total_size = 0; // retrieve: the source's size as announced; disk usage: the size
    // Where a transfer put the data: the remote path a store wrote, the
    // local path a retrieve wrote ("-" for standard output).
    std::string where;
    // Why it failed, when known: an errno value (of the host's or of this
    // side's call) or the host's negative report code of a refusal; 0 else.
    int cause = 0;
    // The digest both sides agreed on ("xxh3:..."), or empty when the
    // transfer was not checked (--digest none, or a host of the original
    // protocol, which ignores the request for it).
    std::string digest;

    explicit operator bool() const { return kind == ErrorKind::none; }
    static Result error(ErrorKind kind, std::string message) {
        Result r;
        r.kind = kind;
        r.message = std::move(message);
        return r;
    }
};

} // namespace zem
