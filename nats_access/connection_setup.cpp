/*
 * Turns ConnectSettings into natsOptions and failed connections into named Refusals. `apply` sets
 * the servers and the name, then the credentials (NKey and .creds go to the ChallengeSigner), then
 * TLS, stopping at the first error; `validate` runs it on throwaway options. `library_error` and
 * `last_error_detail` join the library's status text with this thread's last error, and
 * `connect_failure` and `permission_violation` turn that text into words a user can act on.
 */
#include "nats_access/connection_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zem::nats_access {
namespace {

// Empty when the call succeeded, else the step's label followed by the library's text for the
// status.
std::string check(natsStatus status, const std::string &what) {
    if (status == NATS_OK) return {};
    return what + ": " + library_error(status);
}

// The library reads some files only when it connects: a file it cannot
// read is named now, with the reason, rather than as a failed connection.
std::string readable(const std::string &path, const char *what) {
    // Only opens and closes the file, so the strerror reason is reported here; what the file
    // contains is left to the library.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
    ::close(fd);
    return {};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The library's last error of this thread without the source line it
// names: "(conn.c:1905): Authorization Violation" gives "Authorization Violation".
std::string last_error_detail() {
    const char *last = nats_GetLastError(nullptr);
    std::string detail = last ? last : "";
    // Without "): " the detail is kept whole.
    if (!detail.empty() && detail.front() == '(') {
        const auto end = detail.find("): ");
        if (end != std::string::npos) detail.erase(0, end + 3);
    }
    return detail;
}

} // namespace

std::string library_error(natsStatus status) {
    std::string text = natsStatus_GetText(status);
    const std::string detail = last_error_detail();
    // With text "Authorization Violation" and the same detail, the text alone; a detail that
    // contains the text replaces it; otherwise "text (detail)".
    if (detail.empty() || detail == text) return text;
    if (contains(detail, text)) return detail;
    return text + " (" + detail + ")";
}

bool tls_required(const ConnectSettings &settings) {
    const TlsSettings &tls = settings.tls;
    // Any one of these is enough: an insecure setting alone also makes the connection TLS or
    // nothing.
    return tls.required || settings.urls.tls || !tls.ca_file.empty() || !tls.cert_file.empty() ||
           !tls.key_file.empty() || tls.insecure;
}

std::string apply(const ConnectSettings &settings, natsOptions *options, ChallengeSigner &signer) {
    if (settings.urls.servers.empty()) return "no server URL given";
    // The pointers borrow the settings' strings and are only needed during natsOptions_SetServers.
    std::vector<const char *> servers;
    for (const auto &server : settings.urls.servers) servers.push_back(server.c_str());
    std::string error = check(natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size())),
                              "server URL");
    // Each step runs only while `error` is still empty, so the first failure is the one returned.
    if (error.empty() && !settings.name.empty())
        error = check(natsOptions_SetName(options, settings.name.c_str()), "connection name");
    if (!error.empty()) return error;

    const Credentials &credentials = settings.credentials;
    switch (credentials.kind) {
    case Credentials::Kind::none:
        break;
    case Credentials::Kind::user_password:
        error = check(natsOptions_SetUserInfo(options, credentials.user.c_str(), credentials.password.c_str()),
                      "user and password");
        break;
    case Credentials::Kind::token:
        error = check(natsOptions_SetToken(options, credentials.token.c_str()), "token");
        break;
    case Credentials::Kind::nkey:
    case Credentials::Kind::creds:
        // The signer reads the seed or .creds file now, so a file that cannot be used is reported
        // before any connection.
        error = signer.install(credentials, options);
        break;
    }
    if (!error.empty()) return error;

    // Without TLS, natsOptions_SetSecure is never called and the connection stays plain.
    if (!tls_required(settings)) return {};
    const TlsSettings &tls = settings.tls;
    error = check(natsOptions_SetSecure(options, true), "TLS");
    if (error.empty() && !tls.ca_file.empty()) {
        // The CA file is checked first so that the failure names the file and the system's reason.
        error = readable(tls.ca_file, "CA file");
        if (error.empty())
            error = check(natsOptions_LoadCATrustedCertificates(options, tls.ca_file.c_str()), "CA file " + tls.ca_file);
    }
    if (error.empty() && (!tls.cert_file.empty() || !tls.key_file.empty())) {
        // One without the other is refused directly, before either file is checked.
        if (tls.cert_file.empty() || tls.key_file.empty()) return "a client certificate and its key go together";
        error = readable(tls.cert_file, "certificate file");
        if (error.empty()) error = readable(tls.key_file, "key file");
        if (error.empty())
            error = check(natsOptions_LoadCertificatesChain(options, tls.cert_file.c_str(), tls.key_file.c_str()),
                          "certificate " + tls.cert_file + " with key " + tls.key_file);
    }
    // Skipping verification comes last, after any CA and client certificate were loaded.
    if (error.empty() && tls.insecure) error = check(natsOptions_SkipServerVerification(options, true), "TLS");
    return error;
}

std::string validate(const ConnectSettings &settings) {
    // A local signer and options that are destroyed at once: no connection is made.
    natsOptions *options = nullptr;
    const natsStatus status = natsOptions_Create(&options);
    if (status != NATS_OK) return "cannot set up a NATS connection: " + library_error(status);
    ChallengeSigner signer;
    std::string error = apply(settings, options, signer);
    natsOptions_Destroy(options);
    return error;
}

Failure connect_failure(natsStatus status, const ConnectSettings &settings) {
    const std::string detail = library_error(status);
    const bool tls = tls_required(settings);
    switch (status) {
    case NATS_CONNECTION_AUTH_FAILED: {
        // The server's own words are used here instead of library_error; the status text stands in
        // when the thread has no last error.
        std::string said = last_error_detail();
        if (said.empty()) said = natsStatus_GetText(status);
        if (settings.credentials.kind == Credentials::Kind::none)
            return {Refusal::authentication, "the server requires credentials (" + said + ")"};
        return {Refusal::authentication,
                std::string("the server refused the ") + Credentials::describe(settings.credentials.kind) + " (" +
                    said + ")"};
    }
    case NATS_NOT_PERMITTED:
        return {Refusal::authorization, "the server does not permit this connection (" + detail + ")"};
    case NATS_SECURE_CONNECTION_WANTED:
        return {Refusal::tls, "TLS is required but the server offers none: no connection in the clear was made"};
    case NATS_SECURE_CONNECTION_REQUIRED:
        return {Refusal::tls, "the server requires TLS (use a tls:// URL)"};
    case NATS_SSL_ERROR:
        // SSL errors are told apart only by words in the library's detail; anything else is a
        // general TLS failure.
        if (contains(detail, "mismatch"))
            return {Refusal::tls, "the server's certificate does not name the host connected to (" + detail + ")"};
        if (contains(detail, "issuer certificate") || contains(detail, "self-signed") ||
            contains(detail, "self signed") || contains(detail, "verify failed"))
            return {Refusal::tls, "the server's certificate is not signed by a trusted authority (" + detail + ")"};
        return {Refusal::tls, "TLS with the server failed (" + detail + ")"};
    case NATS_PROTOCOL_ERROR:
    case NATS_IO_ERROR:
    case NATS_CONNECTION_CLOSED:
        // A server that checks client certificates ends the connection right
        // after the handshake when it does not accept the client's.
        if (tls)
            return {Refusal::tls, "the server ended the connection after the TLS handshake: it may require a client "
                                  "certificate that it trusts (" + detail + ")"};
        break;
    default:
        break;
    }
    return {Refusal::connection, detail};
}

std::string permission_violation(std::string_view text) {
    static constexpr std::string_view kPrefix = "Permissions Violation for ";
    const auto at = text.find(kPrefix);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + kPrefix.size());
    std::string action;
    if (rest.starts_with("Publish to ")) {
        action = "publish to ";
        // 11 and 16 are the lengths of "Publish to " and "Subscription to ".
        rest.remove_prefix(11);
    } else if (rest.starts_with("Subscription to ")) {
        action = "subscribe to ";
        rest.remove_prefix(16);
    } else {
        return {};
    }
    // A quoted subject runs to its closing quote, or to the end when there is none; an unquoted
    // one runs to the first space. "Permissions Violation for Publish to \"orders.new\"" gives
    // "publish to orders.new".
    if (rest.starts_with('"')) {
        const auto close = rest.find('"', 1);
        rest = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        rest = rest.substr(0, rest.find(' '));
    }
    return action + std::string(rest);
}

} // namespace zem::nats_access
