/*
 * Turns the host's NATS settings into connection settings. It parses the URL list, reads password
 * and token files, and gathers each kind of credentials given, with the name of its setting. A
 * second kind is refused by naming the first two found. The TLS fields are copied, and the result
 * is finally checked by nats_access::validate. Files holding secrets that their group or others
 * can read produce a warning only.
 */
#include "nats_settings.h"

#include "host_log.h"
#include "zem/tcp_secret.h"

#include <sys/stat.h>

#include <vector>

namespace zem::host {
namespace {

using nats_access::Credentials;

// Any stat failure is ignored here: a missing file is reported by whatever opens it later.
void warn_if_exposed(const std::string &path, const char *setting) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        log_warning(std::string(setting) + " " + path + " is readable by its group or by others (chmod 600 it)");
}

// The secret in a file, or the error in `error`.
std::string read_secret(const std::string &path, const char *setting, std::string &error) {
    // Returns an empty string and sets error on failure. Callers must test error, not the result,
    // because an empty result alone does not signal failure.
    auto file = tcp::read_secret_file(path);
    if (!file.error.empty()) {
        error = std::string(setting) + ": " + file.error;
        return {};
    }
    if (file.exposed) warn_if_exposed(path, setting);
    return std::move(file.secret);
}

} // namespace

std::string resolve_nats_settings(NatsOptions &options) {
    nats_access::ConnectSettings &connection = options.connection;
    // Reset first so nothing from an earlier resolution survives.
    connection = {};
    std::string error;
    if (!nats_access::parse_server_urls(options.url, connection.urls, error)) return "nats_url: " + error;

    // Each entry pairs a kind of credentials with the setting that gave it, in the order checked
    // below.
    std::vector<std::pair<Credentials, std::string>> given;
    const bool has_password = !options.password.empty() || !options.password_file.empty();
    if (!options.password.empty() && !options.password_file.empty())
        return "nats_password and nats_password_file exclude each other";
    // A user and a password need each other; either without the other is an error.
    if (!options.user.empty() || has_password) {
        if (options.user.empty()) return "a NATS password needs nats_user";
        if (!has_password) return "nats_user needs nats_password_file (or nats_password)";
        Credentials c;
        c.kind = Credentials::Kind::user_password;
        c.user = options.user;
        c.password = options.password_file.empty()
                         ? options.password
                         : read_secret(options.password_file, "nats_password_file", error);
        if (!error.empty()) return error;
        given.emplace_back(std::move(c), "nats_user");
    }
    if (!options.token.empty() && !options.token_file.empty())
        return "nats_token and nats_token_file exclude each other";
    if (!options.token.empty() || !options.token_file.empty()) {
        Credentials c;
        c.kind = Credentials::Kind::token;
        c.token = options.token_file.empty() ? options.token
                                             : read_secret(options.token_file, "nats_token_file", error);
        if (!error.empty()) return error;
        given.emplace_back(std::move(c), options.token_file.empty() ? "nats_token" : "nats_token_file");
    }
    if (!options.nkey_file.empty()) {
        Credentials c;
        c.kind = Credentials::Kind::nkey;
        c.nkey_file = options.nkey_file;
        warn_if_exposed(options.nkey_file, "nats_nkey_file");
        given.emplace_back(std::move(c), "nats_nkey_file");
    }
    if (!options.creds_file.empty()) {
        Credentials c;
        c.kind = Credentials::Kind::creds;
        c.creds_file = options.creds_file;
        warn_if_exposed(options.creds_file, "nats_creds_file");
        given.emplace_back(std::move(c), "nats_creds_file");
    }
    // Credentials written into nats_url count as one more kind.
    if (connection.urls.credentials.kind != Credentials::Kind::none)
        given.emplace_back(connection.urls.credentials, "the credentials in nats_url");
    // With nats_user and nats_token_file both given, the message names "nats_user and
    // nats_token_file", the first two in checking order.
    if (given.size() > 1)
        return "give one kind of NATS credentials, not " + given[0].second + " and " + given[1].second;
    if (!given.empty()) connection.credentials = std::move(given.front().first);

    connection.tls.required = options.tls;
    connection.tls.ca_file = options.ca_file;
    connection.tls.cert_file = options.cert_file;
    connection.tls.key_file = options.key_file;
    connection.tls.insecure = options.tls_skip_verify;
    // The TLS fields are filled in before this check, but an error here returns before validate
    // runs.
    if (options.cert_file.empty() != options.key_file.empty())
        return "nats_cert_file and nats_key_file go together";
    if (options.tls_skip_verify)
        log_warning("nats: nats_tls_skip_verify: the server's certificate and name are not verified");
    return nats_access::validate(connection);
}

} // namespace zem::host
