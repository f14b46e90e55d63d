// Turns a requester's NATS options, the URL and the environment into how it
// connects; part of the NATS support that zem loads only for nats:// and
// tls:// URLs, since checking the settings reads NKeys with OpenSSL.
#include "client/nats_options.h"

#include "zem/tcp_secret.h"

#include <vector>

namespace zem {
namespace {

using nats_access::Credentials;

// The text of a secret file, with its error in `error`.
std::string secret_of(const std::string &path, std::string &error) {
    // The read result's error and secret are moved out. Each caller returns the error at once when
    // it is not empty.
    auto file = tcp::read_secret_file(path);
    error = std::move(file.error);
    return std::move(file.secret);
}

// One candidate source of credentials, with the names it was given by.
struct Candidate {
    Credentials credentials;
    // The option or variable that supplied the credentials, shown only in conflict messages.
    std::string names;
};

std::string names_of(const std::vector<Candidate> &candidates) {
    std::string text;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // A comma goes between names and "and" before the last: three candidates give "--creds,
        // --nkey and --user", two give "--creds and --nkey".
        if (i > 0) text += i + 1 == candidates.size() ? " and " : ", ";
        text += candidates[i].names;
    }
    return text;
}

// A subject prefix without wildcards, empty tokens or spaces; empty on success.
std::string check_inbox_prefix(const std::string &prefix) {
    constexpr std::size_t kMaxPrefix = 200;
    if (prefix.empty() || prefix.size() > kMaxPrefix)
        return "the inbox prefix must have 1 to " + std::to_string(kMaxPrefix) + " characters";
    // "a..b", ".a" and "a." each have an empty token; "_INBOX" passes every check.
    if (prefix.front() == '.' || prefix.back() == '.' || prefix.find("..") != std::string::npos)
        return "the inbox prefix \"" + prefix + "\" has an empty token";
    for (const char c : prefix) {
        // Bytes up to the space cover space and the control characters, and 0x7f is DEL. Bytes
        // above 0x7f pass, since the test is on unsigned values.
        if (c == '*' || c == '>' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return "the inbox prefix \"" + prefix + "\" may hold no wildcard, space or control character";
    }
    return {};
}

} // namespace

std::string resolve_nats_options(const std::string &url, const NatsOptions &options, NatsConnection &out) {
    out = NatsConnection{};
    nats_access::ConnectSettings &settings = out.settings;
    std::string error;
    // The URL is parsed first. Credentials it holds land in settings.urls.credentials and are
    // counted with the options below.
    if (!nats_access::parse_server_urls(url, settings.urls, error)) return error;

    std::vector<Candidate> given;
    if (!options.creds_file.empty()) {
        Candidate c{{Credentials::Kind::creds}, "--creds"};
        c.credentials.creds_file = options.creds_file;
        given.push_back(std::move(c));
    }
    if (!options.nkey_file.empty()) {
        Candidate c{{Credentials::Kind::nkey}, "--nkey"};
        c.credentials.nkey_file = options.nkey_file;
        given.push_back(std::move(c));
    }
    // A user and a password file must come together; either alone is a usage error before any file
    // is read.
    if (!options.user.empty() || !options.password_file.empty()) {
        if (options.user.empty()) return "--password-file needs --user";
        if (options.password_file.empty()) return "--user needs --password-file with the user's password";
        Candidate c{{Credentials::Kind::user_password}, "--user"};
        c.credentials.user = options.user;
        c.credentials.password = secret_of(options.password_file, error);
        if (!error.empty()) return error;
        given.push_back(std::move(c));
    }
    if (!options.token_file.empty()) {
        Candidate c{{Credentials::Kind::token}, "--token-file"};
        c.credentials.token = secret_of(options.token_file, error);
        if (!error.empty()) return error;
        given.push_back(std::move(c));
    }
    // URL credentials are one more candidate, so --token-file with a URL holding USER:PASSWORD@ is
    // a conflict, not an override.
    if (settings.urls.credentials.kind != Credentials::Kind::none)
        given.push_back({settings.urls.credentials, "the URL's credentials"});
    // For example, --nkey with a URL token gives "give one kind of NATS credentials, not --nkey
    // and the URL's credentials".
    if (given.size() > 1) return "give one kind of NATS credentials, not " + names_of(given);

    // The environment is consulted only when neither the options nor the URL give credentials, and
    // its own conflicts are reported as the environment's.
    if (given.empty()) {
        const NatsEnvironment &env = options.environment;
        std::vector<Candidate> found;
        if (!env.creds.empty()) {
            Candidate c{{Credentials::Kind::creds}, "NATS_CREDS"};
            c.credentials.creds_file = env.creds;
            found.push_back(std::move(c));
        }
        if (!env.nkey.empty()) {
            Candidate c{{Credentials::Kind::nkey}, "NATS_NKEY"};
            c.credentials.nkey_file = env.nkey;
            found.push_back(std::move(c));
        }
        if (!env.user.empty() || !env.password.empty()) {
            // Unlike --password-file, NATS_PASSWORD holds the password itself, not a path.
            if (env.user.empty() || env.password.empty()) return "NATS_USER and NATS_PASSWORD go together";
            Candidate c{{Credentials::Kind::user_password}, "NATS_USER"};
            c.credentials.user = env.user;
            c.credentials.password = env.password;
            found.push_back(std::move(c));
        }
        if (!env.token.empty()) {
            Candidate c{{Credentials::Kind::token}, "NATS_TOKEN"};
            c.credentials.token = env.token;
            found.push_back(std::move(c));
        }
        if (found.size() > 1) return "the environment holds more than one kind of NATS credentials: " + names_of(found);
        given = std::move(found);
    }
    // At most one candidate is left here; with none, settings.credentials keeps its default.
    if (!given.empty()) settings.credentials = std::move(given.front().credentials);

    auto either = [](const std::string &option, const std::string &fallback) {
        return option.empty() ? fallback : option;
    };
    // TLS and insecure come only from the options, while each TLS file falls back to the
    // environment on its own.
    settings.tls.required = options.tls;
    settings.tls.ca_file = either(options.tls_ca_file, options.environment.ca);
    settings.tls.cert_file = either(options.tls_cert_file, options.environment.cert);
    settings.tls.key_file = either(options.tls_key_file, options.environment.key);
    settings.tls.insecure = options.tls_insecure;
    // Checked after the fallbacks: --tls-cert with NATS_KEY set is a complete pair, but --tls-cert
    // alone is not.
    if (settings.tls.cert_file.empty() != settings.tls.key_file.empty())
        return "a client certificate and its key go together (--tls-cert and --tls-key)";
    settings.name = "zem";

    // The option wins, then NATS_INBOX_PREFIX, then "_INBOX".
    out.inbox_prefix = either(options.inbox_prefix, either(options.environment.inbox_prefix, "_INBOX"));
    if (std::string wrong = check_inbox_prefix(out.inbox_prefix); !wrong.empty()) return wrong;
    // The settings check runs only once every usage check above has passed. Its text, empty on
    // success, is the result.
    return nats_access::validate(settings);
}

} // namespace zem
