// zem and zem-host on NATS servers secured as operators secure them: users
// with passwords, tokens, NKeys, .creds files of an operator's account, TLS
// with a CA of the test's own, client certificates and per-user permissions.
// Each deployment moves a file both ways byte-exact; each refusal reaches
// the user at once with its own message and exit status; no line of either
// side shows a secret.
#include "integration_support.h"

#include "nats_identities.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zem::integration {
namespace {

using test_support::CertificateFiles;
using test_support::make_nkey;
using test_support::make_test_ca;
using test_support::make_test_certificate;
using test_support::NatsOperator;
using test_support::NKeyPair;
using test_support::UserPermissions;
using KeyRole = nats_access::KeyRole;

// zem's exit statuses the tests expect; each refusal case names one of these as its expected
// status, and a refusal that instead waited out zem's --timeout would end with kExitTimeout.
constexpr int kExitTimeout = 6;
constexpr int kExitAuthentication = 8;
constexpr int kExitAuthorization = 9;
constexpr int kExitTls = 10;
constexpr int kExitNoHost = 11;

// The literal permission lists below spell out "_vault" in subject names such as
// ZemBrQkService_vault, so changing this value means changing those strings too, or the
// permissions no longer match.
const std::string kSubject = "vault";

// Passwords and tokens hold the characters that URLs and log lines get
// wrong: '@', ':', '/', ',', '%' and a space.
const std::string kHostPassword = "h0st@pa:ss/w,rd%41 x";
// The test checks for this exact text and for its percent-encoded form.
const std::string kZemPassword = "z3m@se:cr/et,%2F y";
// The host's token file ends in a newline and zem's does not, so the token cases cover both forms
// of the file.
const std::string kToken = "t0k@en:/%,z";

// "%XX" for every character outside letters and digits.
std::string percent_encoded(const std::string &text) {
    // Builds the encoded text byte by byte, so a multi-byte character becomes several "%XX"
    // groups. For example, "a:b c" becomes "a%3Ab%20c".
    std::string out;
    for (const unsigned char c : text) {
        // The cast to unsigned char in the loop keeps std::isalnum defined for bytes above 127.
        // Every other byte is encoded, even '-', '.' and '_'.
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            // Four bytes hold '%', two hex digits and the terminator; an unsigned char never needs
            // more than two hex digits.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A file readable by its owner only, as credentials are kept.
fs::path private_file(const fs::path &path, const std::string &content) {
    // The path is returned so callers can put the file straight into a configuration line or an
    // option list.
    write_file(path, content);
    ::chmod(path.c_str(), 0600);
    return path;
}

// A string for a nats-server configuration, in double quotes.
std::string quoted(const std::string &text) {
    // Only '"' and '\\' are escaped, so the quote cannot end early. For example, a"b becomes
    // "a\"b" with its surrounding quotes.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// What the fixtures of the test's PKI are: a CA, a server certificate for
// 127.0.0.1, one for another name, client certificates of the host and of
// zem, and a stranger CA with a client certificate of its own.
struct Pki {
    // Members are built in declaration order, and that order puts ca before server, elsewhere and
    // the client certificates, and stranger_ca before stranger_client, because each certificate is
    // signed with a CA built earlier.
    explicit Pki(const fs::path &dir)
        : ca(make_test_ca(dir, "zem-test-ca")),
          server(make_test_certificate(dir, ca, "nats-server", "IP:127.0.0.1,DNS:localhost")),
          elsewhere(make_test_certificate(dir, ca, "elsewhere", "DNS:elsewhere.invalid")),
          host_client(make_test_certificate(dir, ca, "zem-host-client", "")),
          zem_client(make_test_certificate(dir, ca, "zem-client", "")),
          stranger_ca(make_test_ca(dir, "stranger-ca")),
          stranger_client(make_test_certificate(dir, stranger_ca, "stranger-client", "")) {}

    // Returns a nats-server tls block. With verify_clients set, it adds the test CA as ca_file and
    // "verify: true", so the server asks for client certificates signed by that CA.
    std::string server_tls(const CertificateFiles &certificate, bool verify_clients) const {
        std::string text = "tls {\n  cert_file: " + quoted(certificate.certificate.string()) +
                           "\n  key_file: " + quoted(certificate.key.string()) + "\n";
        if (verify_clients) text += "  ca_file: " + quoted(ca.certificate.string()) + "\n  verify: true\n";
        return text + "}\n";
    }

    // Do not reorder these: the constructor's initializers depend on ca and stranger_ca already
    // being built.
    CertificateFiles ca, server, elsewhere, host_client, zem_client, stranger_ca, stranger_client;
};

// A nats-server of the test's own with a configuration file; the test's
// port is given on its command line.
class SecuredServer {
public:
    // The comma operator writes nats-server.conf before its path is handed to NatsServer as "-c
    // <path>", so the file exists before the server starts.
    SecuredServer(const fs::path &dir, const std::string &config)
        : server_(dir, {"-c", (write_file(dir / "nats-server.conf", config), (dir / "nats-server.conf").string())}) {}
    bool ready() const { return server_.ready(); }
    std::string url(const std::string &scheme = "nats") const {
        return scheme + server_.url().substr(server_.url().find("://"));
    }
    // The URL with `userinfo` before the host.
    std::string url_with(const std::string &userinfo, const std::string &scheme = "nats") const {
        const std::string plain = url(scheme);
        const auto host = plain.find("://") + 3;
        return plain.substr(0, host) + userinfo + "@" + plain.substr(host);
    }

private:
    NatsServer server_;
};

// A plain substring search for each secret in turn. `who` only labels the failure message, so a
// leak by zem and a leak by zem-host can be told apart.
void expect_no_secret(const std::string &who, const std::string &text, const std::vector<std::string> &secrets) {
    for (const auto &secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << who << " shows the secret \"" << secret << "\":\n" << text;
}

// The secrets of a setting and the forms they take in URLs.
std::vector<std::string> with_encodings(const std::vector<std::string> &secrets) {
    // zem may be given a secret percent-encoded in its URL, so a leak of either the raw or the
    // encoded form must fail the check.
    std::vector<std::string> all = secrets;
    for (const auto &secret : secrets) all.push_back(percent_encoded(secret));
    return all;
}

// --- Put and get through each kind of secured server ------------------------

// One secured deployment: the server's configuration, the host's [host]
// lines, zem's options and environment, and the secrets none may show.
struct Secured {
    // Text written to nats-server.conf, such as an authorization block, an operator setup or a tls
    // block.
    std::string server_config;
    std::string scheme = "nats";         // of the URLs both sides use
    std::string host_userinfo;           // in the host's URL
    // Lines placed under [host] in the host's configuration; left empty when the host gets
    // everything it needs from its URL.
    std::string host_section;
    std::string zem_userinfo;            // in zem's URL
    std::vector<std::string> zem_options;
    std::vector<std::string> zem_env;
    // Stays empty for the TLS cases, where no password, token or seed is involved.
    std::vector<std::string> secrets;
};

// Maps a test parameter to its deployment. An unknown name records a failure and returns the
// default Secured, which has no server configuration.
Secured secured(const std::string &name, const fs::path &dir) {
    Secured s;
    // Wraps user entries in an authorization block; the password, NKey and least-privilege cases
    // all use it.
    const auto users = [](const std::string &entries) { return "authorization {\n  users = [\n" + entries + "  ]\n}\n"; };
    const std::string password_users = users("    { user: zem-host, password: " + quoted(kHostPassword) +
                                             " }\n    { user: zem, password: " + quoted(kZemPassword) + " }\n");
    // The password file ends in a newline the server's password lacks, so these cases pass only if
    // the host reads the password without that newline.
    const std::string host_password_file =
        "nats_user = zem-host\nnats_password_file = " +
        private_file(dir / "host-password", kHostPassword + "\n").string() + "\n";
    // These three share the same server and host setup; they differ only in how zem receives its
    // user and password.
    if (name == "PasswordInTheUrl" || name == "PasswordFile" || name == "PasswordFromTheEnvironment") {
        s.server_config = password_users;
        s.host_section = host_password_file;
        s.secrets = with_encodings({kHostPassword, kZemPassword});
        if (name == "PasswordInTheUrl") {
            s.zem_userinfo = "zem:" + percent_encoded(kZemPassword);
        } else if (name == "PasswordFile") {
            s.zem_options = {"--user", "zem", "--password-file",
                             private_file(dir / "zem-password", kZemPassword + "\n").string()};
        } else {
            s.zem_env = {"NATS_USER=zem", "NATS_PASSWORD=" + kZemPassword};
        }
    } else if (name == "PasswordInTheHostUrl") {
        s.server_config = password_users;
        s.host_userinfo = "zem-host:" + percent_encoded(kHostPassword);
        s.zem_env = {"NATS_USER=zem", "NATS_PASSWORD=" + kZemPassword};
        s.secrets = with_encodings({kHostPassword, kZemPassword});
    } else if (name == "TokenFile" || name == "TokenFromTheEnvironment") {
        s.server_config = "authorization {\n  token: " + quoted(kToken) + "\n}\n";
        s.host_section = "nats_token_file = " + private_file(dir / "host-token", kToken + "\n").string() + "\n";
        if (name == "TokenFile")
            s.zem_options = {"--token-file", private_file(dir / "zem-token", kToken).string()};
        else
            s.zem_env = {"NATS_TOKEN=" + kToken};
        s.secrets = with_encodings({kToken});
    } else if (name == "NKey" || name == "NKeyFromTheEnvironment") {
        // The server lists only public keys; the seeds stay in owner-only files and are the only
        // secrets checked.
        const NKeyPair host = make_nkey(KeyRole::user), zem = make_nkey(KeyRole::user);
        s.server_config = users("    { nkey: " + host.public_key + " }\n    { nkey: " + zem.public_key + " }\n");
        s.host_section = "nats_nkey_file = " + private_file(dir / "host.nk", host.seed + "\n").string() + "\n";
        const std::string zem_seed = private_file(dir / "zem.nk", zem.seed + "\n").string();
        if (name == "NKey")
            s.zem_options = {"--nkey", zem_seed};
        else
            s.zem_env = {"NATS_NKEY=" + zem_seed};
        s.secrets = {host.seed, zem.seed};
    } else if (name == "Creds" || name == "CredsFromTheEnvironment") {
        // write_user_creds returns the path of the .creds file and hands back the user's seed
        // through its last argument, so the test can look for that seed in the output.
        const NatsOperator authority;
        s.server_config = authority.server_config(dir);
        std::string host_seed, zem_seed;
        const auto host_creds = authority.write_user_creds(dir / "zem-host.creds", "zem-host", {}, &host_seed);
        const auto zem_creds = authority.write_user_creds(dir / "zem.creds", "zem", {}, &zem_seed);
        ::chmod(host_creds.c_str(), 0600);
        ::chmod(zem_creds.c_str(), 0600);
        s.host_section = "nats_creds_file = " + host_creds.string() + "\n";
        if (name == "Creds")
            s.zem_options = {"--creds", zem_creds.string()};
        else
            s.zem_env = {"NATS_CREDS=" + zem_creds.string()};
        s.secrets = {host_seed, zem_seed};
    } else if (name == "Tls" || name == "TlsWithClientCertificates") {
        // The server certificate names 127.0.0.1. Both sides get the test CA so they can verify
        // it, and only the client-certificate case adds a certificate for each side.
        const Pki pki(dir);
        const bool verify = name == "TlsWithClientCertificates";
        s.server_config = pki.server_tls(pki.server, verify);
        s.scheme = "tls";
        s.host_section = "nats_ca_file = " + pki.ca.certificate.string() + "\n";
        s.zem_options = {"--tls-ca", pki.ca.certificate.string()};
        if (verify) {
            s.host_section += "nats_cert_file = " + pki.host_client.certificate.string() +
                              "\nnats_key_file = " + pki.host_client.key.string() + "\n";
            s.zem_options.insert(s.zem_options.end(), {"--tls-cert", pki.zem_client.certificate.string(),
                                                       "--tls-key", pki.zem_client.key.string()});
        }
    } else if (name == "LeastPrivilege") {
        // The permissions the README gives a host on subject S and a
        // requester with its own inbox prefix, S being kSubject here.
        s.server_config = users(
            "    { user: zem-host, password: " + quoted(kHostPassword) + ",\n"
            "      permissions: {\n"
            "        subscribe: { allow: [\"ZemBrQkService_vault\", \"ZemBrQkAckSvc_vault\", \"ZemHello_vault\"] }\n"
            "        publish: { allow: [\"_INBOX.*.*.ZemQkBrService_vault\", \"_INBOX.*.*.ZemQkBrAckSvc_vault\",\n"
            "                           \"_INBOX.*.*.ZemHello_vault\"] }\n"
            "      } }\n"
            "    { user: alice, password: " + quoted(kZemPassword) + ",\n"
            "      permissions: {\n"
            "        publish: { allow: [\"ZemBrQkService_vault\", \"ZemBrQkAckSvc_vault\", \"ZemHello_vault\"] }\n"
            "        subscribe: { allow: [\"_INBOX.alice.>\"] }\n"
            "      } }\n");
        // The host user's publish rights reach only inboxes with exactly two tokens after _INBOX,
        // followed by a channel name. This passes only if zem adds a single token after its
        // --inbox-prefix.
        s.host_section = host_password_file;
        // This prefix falls inside the zem user's only subscribe permission, "_INBOX.alice.>".
        s.zem_options = {"--inbox-prefix", "_INBOX.alice"};
        s.zem_env = {"NATS_USER=alice", "NATS_PASSWORD=" + kZemPassword};
        s.secrets = with_encodings({kHostPassword, kZemPassword});
    } else {
        // Returning the default Secured afterwards lets the test continue, so the cause of failure
        // shows in the report.
        ADD_FAILURE() << "no deployment " << name;
    }
    return s;
}

// The parameter is a deployment name that secured() understands.
class NatsSecured : public ::testing::TestWithParam<std::string> {};

// Each parameter gets a fresh scratch directory, server and host, so no deployment sees another's
// files or users.
TEST_P(NatsSecured, PutAndGetAreByteExactAndNoLineShowsASecret) {
    ScratchDir dir;
    const Secured s = secured(GetParam(), dir.path());
    SecuredServer server(dir.path(), s.server_config);
    // If the server fails to come up, the message carries its log, which usually shows the
    // configuration error.
    ASSERT_TRUE(server.ready()) << read_file(dir / "nats-server.log");
    HostSettings settings;
    settings.transport = Transport::nats;
    // Userinfo is put into the host's URL only in PasswordInTheHostUrl; the other cases give the
    // host its credentials through host_section.
    settings.nats_url = s.host_userinfo.empty() ? server.url(s.scheme) : server.url_with(s.host_userinfo, s.scheme);
    settings.subject = kSubject;
    settings.netdir = dir / "net";
    settings.host_section = s.host_section;
    Host host(dir.path(), settings);
    ASSERT_TRUE(host.started());

    const std::string url = s.zem_userinfo.empty() ? server.url(s.scheme) : server.url_with(s.zem_userinfo, s.scheme);
    // Arguments go in this order: the global options, then the deployment's own options, then the
    // command. zem's environment variables are passed separately.
    const auto zem = [&](const std::vector<std::string> &command) {
        return run_zem(join(join({"--url", url, "--subject", kSubject, "--timeout", "20"}, s.zem_options), command),
                       s.zem_env);
    };
    // A size that is not a whole number of KiB, so the transfer ends in a partial chunk.
    write_pattern_file(dir / "original.bin", 300 * 1024 + 77, 1101);
    // The target lies in a subdirectory, so the put must create kept/ beneath the host's netdir.
    const auto put = zem({"put", (dir / "original.bin").string(), "kept/file.bin"});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(compare_files(dir / "original.bin", dir / "net" / "kept" / "file.bin"), "");
    const auto get = zem({"get", "kept/file.bin", (dir / "back.bin").string()});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(compare_files(dir / "original.bin", dir / "back.bin"), "");

    // Both stdout and stderr of each run are searched.
    for (const auto *run : {&put, &get}) expect_no_secret("zem", run->err + run->out, s.secrets);
    // The host is stopped first, so its whole output is present before it is searched; a status
    // other than 0 fails the case.
    ASSERT_EQ(host.terminate(5s), std::optional<int>(0)) << host.output();
    // The URL expected in the log has no userinfo. In PasswordInTheHostUrl, this shows the host
    // logs its URL without the user and password.
    EXPECT_NE(host.output().find("nats: connected to " + server.url(s.scheme)), std::string::npos) << host.output();
    expect_no_secret("zem-host", host.output(), s.secrets);
}

// The parameter string becomes the test name, so each name must be a valid identifier with no
// spaces.
INSTANTIATE_TEST_SUITE_P(Deployments, NatsSecured,
                         ::testing::Values("PasswordInTheUrl", "PasswordFile", "PasswordFromTheEnvironment",
                                           "PasswordInTheHostUrl", "TokenFile", "TokenFromTheEnvironment", "NKey",
                                           "NKeyFromTheEnvironment", "Creds", "CredsFromTheEnvironment", "Tls",
                                           "TlsWithClientCertificates", "LeastPrivilege"),
                         [](const auto &param) { return param.param; });

// --- Refusals: each with its own message and exit status --------------------

struct Refused {
    // The fields mirror Secured, plus the command zem runs and the status and message the refusal
    // must produce.
    std::string server_config;
    std::string scheme = "nats";          // of zem's URL
    std::string userinfo;                 // in zem's URL
    std::vector<std::string> zem_options; // before the command
    std::vector<std::string> zem_env;
    std::vector<std::string> command = {"du", "anything"};
    std::string host_section;             // a host is started when this is set
    // Every case must set this; a case left at 0 would expect success.
    int status = 0;
    std::string message;
    std::vector<std::string> secrets;
};

// Maps a test parameter to its refusal setup. An unknown name records a failure.
Refused refused(const std::string &name, const fs::path &dir) {
    Refused r;
    // Only zem is a user here, so no host could log in, even if one were started.
    const std::string zem_user = "authorization {\n  users = [\n    { user: zem, password: " + quoted(kZemPassword) +
                                 " }\n  ]\n}\n";
    // A host user with every right, and a zem user that may publish to
    // `publish` and subscribe to `subscribe` only.
    const auto limited = [&](const std::string &publish, const std::string &subscribe) {
        // Both lists are pasted in verbatim, so each argument must already be one or more quoted
        // subjects separated by commas.
        return "authorization {\n  users = [\n"
               "    { user: zem-host, password: " + quoted(kHostPassword) + " }\n"
               "    { user: zem, password: " + quoted(kZemPassword) +
               ", permissions: { publish: { allow: [" + publish + "] }, subscribe: { allow: [" + subscribe +
               "] } } }\n  ]\n}\n";
    };
    if (name == "WrongPassword") {
        r.server_config = zem_user;
        // The wrong password embeds the right one, so both forms of both passwords are checked
        // for.
        r.userinfo = "zem:" + percent_encoded("not " + kZemPassword);
        r.status = kExitAuthentication;
        r.message = "the server refused the user and password";
        r.secrets = with_encodings({kZemPassword, "not " + kZemPassword});
    } else if (name == "NoCredentials") {
        // zem gets no userinfo, options or environment, so it connects with no credentials at all.
        r.server_config = zem_user;
        r.status = kExitAuthentication;
        r.message = "the server requires credentials";
    } else if (name == "WrongToken") {
        r.server_config = "authorization {\n  token: " + quoted(kToken) + "\n}\n";
        // The token file holds the right token with one character in front of it.
        r.zem_options = {"--token-file", private_file(dir / "token", "x" + kToken).string()};
        r.status = kExitAuthentication;
        r.message = "the server refused the token";
        r.secrets = with_encodings({kToken});
    } else if (name == "UnknownNKey") {
        // Only the known key's public key reaches the server, so the stranger's seed signs for a
        // user the server has never heard of.
        const NKeyPair known = make_nkey(KeyRole::user), stranger = make_nkey(KeyRole::user);
        r.server_config = "authorization {\n  users = [\n    { nkey: " + known.public_key + " }\n  ]\n}\n";
        r.zem_options = {"--nkey", private_file(dir / "stranger.nk", stranger.seed).string()};
        r.status = kExitAuthentication;
        r.message = "the server refused the NKey";
        r.secrets = {stranger.seed};
    } else if (name == "CredsOfAnotherOperator") {
        // The server trusts only the first operator; the .creds file is issued by the second.
        const NatsOperator trusted, other;
        r.server_config = trusted.server_config(dir);
        std::string seed;
        r.zem_options = {"--creds", other.write_user_creds(dir / "other.creds", "zem", {}, &seed).string()};
        r.status = kExitAuthentication;
        r.message = "the server refused the .creds file";
        r.secrets = {seed};
    } else if (name == "TlsUrlToAPlainServer" || name == "TlsOptionToAPlainServer") {
        r.server_config = zem_user;
        // Both variants connect to a server with no tls block and expect the same status and
        // message.
        const bool by_url = name == "TlsUrlToAPlainServer";
        r.userinfo = "zem:" + percent_encoded(kZemPassword);
        if (by_url) r.scheme = "tls";
        else r.zem_options = {"--tls"};
        r.status = kExitTls;
        r.message = "TLS is required but the server offers none";
        r.secrets = with_encodings({kZemPassword});
    } else if (name == "UntrustedServerCertificate" || name == "CertificateForAnotherName" ||
               name == "ClientCertificateMissing" || name == "ClientCertificateOfAnotherCa") {
        // In the two client-certificate cases the server verifies clients. "Missing" sends no
        // certificate; "OfAnotherCa" sends one signed by the stranger CA.
        const Pki pki(dir);
        const bool verify = name == "ClientCertificateMissing" || name == "ClientCertificateOfAnotherCa";
        r.server_config = pki.server_tls(name == "CertificateForAnotherName" ? pki.elsewhere : pki.server, verify);
        r.scheme = "tls";
        // Without --tls-ca, zem has no way to trust the test CA that signed the server
        // certificate.
        if (name != "UntrustedServerCertificate") r.zem_options = {"--tls-ca", pki.ca.certificate.string()};
        if (name == "ClientCertificateOfAnotherCa")
            r.zem_options.insert(r.zem_options.end(), {"--tls-cert", pki.stranger_client.certificate.string(),
                                                       "--tls-key", pki.stranger_client.key.string()});
        r.status = kExitTls;
        // The two client-certificate cases share one message, which only says a client certificate
        // may be required.
        r.message = name == "UntrustedServerCertificate"  ? "the server's certificate is not signed by a trusted authority"
                    : name == "CertificateForAnotherName" ? "the server's certificate does not name the host"
                                                          : "it may require a client certificate that it trusts";
    } else if (name == "NoHostOnTheSubject") {
        // An open server with no host started, so nothing subscribes on the subject.
        r.server_config = "";
        r.status = kExitNoHost;
        // zem asks on the hello subject first, when it connects.
        r.message = "no host on subject " + kSubject + ": nothing on the server subscribes to ZemHello_" + kSubject;
    } else if (name == "RequestSubjectForbidden") {
        // zem may publish only to the acknowledgement subject, yet the expected message names the
        // request subject.
        r.server_config = limited("\"ZemBrQkAckSvc_vault\"", "\"_INBOX.>\"");
        r.userinfo = "zem:" + percent_encoded(kZemPassword);
        r.status = kExitAuthorization;
        r.message = "the server does not permit this user to publish to ZemBrQkService_" + kSubject;
        r.secrets = with_encodings({kZemPassword});
    } else if (name == "InboxForbidden") {
        // zem subscribes under its own prefix, but its only permission covers another prefix. The
        // message is matched as a substring, so it ends at the prefix.
        r.server_config = limited("\"ZemBrQkService_vault\", \"ZemBrQkAckSvc_vault\"", "\"_INBOX.bob.>\"");
        r.userinfo = "zem:" + percent_encoded(kZemPassword);
        r.zem_options = {"--inbox-prefix", "_INBOX.alice"};
        r.status = kExitAuthorization;
        r.message = "the server does not permit this user to subscribe to _INBOX.alice.";
        r.secrets = with_encodings({kZemPassword});
    } else if (name == "AcknowledgementSubjectForbidden") {
        // The retrieve starts, and its first acknowledgement is refused.
        r.server_config = limited("\"ZemBrQkService_vault\"", "\"_INBOX.>\"");
        r.userinfo = "zem:" + percent_encoded(kZemPassword);
        // No newline after the password here; the host reads the file either way.
        r.host_section = "nats_user = zem-host\nnats_password_file = " +
                         private_file(dir / "host-password", kHostPassword).string() + "\n";
        // A retrieve, not du, because only a transfer leads zem to publish acknowledgements.
        r.command = {"get", "present.bin", (dir / "present.bin").string()};
        r.status = kExitAuthorization;
        r.message = "the server does not permit this user to publish to ZemBrQkAckSvc_" + kSubject;
        r.secrets = with_encodings({kZemPassword, kHostPassword});
    } else {
        ADD_FAILURE() << "no refusal " << name;
    }
    return r;
}

// The parameter is a refusal name that refused() understands.
class NatsRefusal : public ::testing::TestWithParam<std::string> {};

// A long timeout: a refusal that waited for it would end with status 6.
TEST_P(NatsRefusal, ReachesTheUserWithItsOwnMessageAndStatus) {
    ScratchDir dir;
    const Refused r = refused(GetParam(), dir.path());
    // The server is const: only url() and ready() are called on it.
    const SecuredServer server(dir.path(), r.server_config);
    ASSERT_TRUE(server.ready()) << read_file(dir / "nats-server.log");
    const std::string url = r.userinfo.empty() ? server.url(r.scheme) : server.url_with(r.userinfo, r.scheme);
    // Stays empty unless the case sets host_section; only AcknowledgementSubjectForbidden does.
    std::unique_ptr<Host> host;
    if (!r.host_section.empty()) {
        fs::create_directories(dir / "net");
        // Twice what the host keeps in flight over NATS (4 MiB): the
        // retrieve cannot end without its acknowledgements.
        write_pattern_file(dir / "net" / "present.bin", 8 * 1024 * 1024, 7);
        HostSettings settings;
        // The host's chunk size for this transfer.
        settings.buffer_size = 7168;
        settings.transport = Transport::nats;
        // No userinfo in the host's URL: its user and password file come from host_section.
        settings.nats_url = server.url();
        settings.subject = kSubject;
        settings.netdir = dir / "net";
        settings.host_section = r.host_section;
        host = std::make_unique<Host>(dir.path(), settings);
        ASSERT_TRUE(host->started());
    }
    // The 60-second --timeout is far longer than any refusal needs, and the 120s limit on the run
    // lies beyond it, so a hang still ends the test.
    const auto run = run_zem(join(join({"--url", url, "--subject", kSubject, "--timeout", "60"}, r.zem_options),
                                  r.command),
                             r.zem_env, 120s);
    EXPECT_EQ(run.status, r.status) << run.err;
    // The expected message is matched as a substring of stderr.
    EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
    expect_no_secret("zem", run.err + run.out, r.secrets);
    // The host is stopped before its output is read, so every line it wrote is checked for
    // secrets.
    if (host) {
        ASSERT_EQ(host->terminate(5s), std::optional<int>(0)) << host->output();
        expect_no_secret("zem-host", host->output(), r.secrets);
    }
}

// Parameter strings become test names, so they must be valid identifiers.
INSTANTIATE_TEST_SUITE_P(Refusals, NatsRefusal,
                         ::testing::Values("WrongPassword", "NoCredentials", "WrongToken", "UnknownNKey",
                                           "CredsOfAnotherOperator", "TlsUrlToAPlainServer", "TlsOptionToAPlainServer",
                                           "UntrustedServerCertificate", "CertificateForAnotherName",
                                           "ClientCertificateMissing", "ClientCertificateOfAnotherCa",
                                           "NoHostOnTheSubject", "RequestSubjectForbidden", "InboxForbidden",
                                           "AcknowledgementSubjectForbidden"),
                         [](const auto &param) { return param.param; });

// The insecure option gets past a certificate for another name (to a server
// without a host here), and says what it gives up.
TEST(NatsTlsInsecure, AcceptsACertificateForAnotherNameAndWarns) {
    // The server certificate names elsewhere.invalid, and zem is given no CA at all, so
    // --tls-insecure must get past both the name check and the unknown signer.
    ScratchDir dir;
    const Pki pki(dir.path());
    const SecuredServer server(dir.path(), pki.server_tls(pki.elsewhere, false));
    ASSERT_TRUE(server.ready()) << read_file(dir / "nats-server.log");
    // The server has no authorization block and no host runs. Reaching kExitNoHost shows the TLS
    // connection itself succeeded.
    const auto run = run_zem({"--url", server.url("tls"), "--tls-insecure", "--subject", kSubject, "du", "x"});
    EXPECT_EQ(run.status, kExitNoHost) << run.err;
    EXPECT_NE(run.err.find("--tls-insecure: the server's certificate and name are not verified"), std::string::npos)
        << run.err;
}

// --- The host's refusals ----------------------------------------------------

struct HostRefused {
    // Used by SCOPED_TRACE to tell the cases apart in failure output.
    const char *name;
    std::string server_config;
    std::string host_section;
    std::string message;
};

// A host that cannot connect, or cannot subscribe to one of its subjects,
// says why and ends with status 1 without reporting a start; no line shows
// its password.
TEST(NatsHostRefusal, EndsTheStartWithTheReason) {
    // "%s" is a literal placeholder, not printf formatting. config() swaps it for a permissions
    // fragment, so config("") leaves a plain user entry.
    const std::string host_user = "authorization {\n  users = [\n    { user: zem-host, password: " +
                                  quoted(kHostPassword) + "%s }\n  ]\n}\n";
    const auto config = [&](const std::string &permissions) {
        std::string text = host_user;
        text.replace(text.find("%s"), 2, permissions);
        return text;
    };
    // Given directly as nats_password in host.ini, not through a file.
    const std::string wrong = "wr0ng@pa:ss";
    // Each case pairs a server configuration, the host's [host] lines and the reason the host must
    // print.
    const std::vector<HostRefused> cases = {
        {"wrong password", config(""), "nats_user = zem-host\nnats_password = " + wrong + "\n",
         "the server refused the user and password"},
        {"TLS asked of a plain server", config(""), "nats_tls = yes\nnats_user = zem-host\nnats_password = " + kHostPassword + "\n",
         "TLS is required but the server offers none"},
        {"a subject it may not subscribe to",
         config(", permissions: { subscribe: { allow: [\"ZemBrQkService_vault\"] } }"),
         "nats_user = zem-host\nnats_password = " + kHostPassword + "\n",
         "nats: cannot subscribe to ZemBrQkAckSvc_vault: the server does not permit this host to subscribe to it"},
    };
    // Every case gets its own scratch directory and server, so no case affects the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const SecuredServer server(dir.path(), c.server_config);
        ASSERT_TRUE(server.ready()) << read_file(dir / "nats-server.log");
        // The case's lines get a "[host]" header and are passed to the host with --config.
        write_file(dir / "host.ini", "[host]\n" + c.host_section);
        // Run as a bare child process with its own command line, logging to host.log, because this
        // host is expected to exit on its own.
        ChildProcess host(ZEM_HOST_BINARY,
                          {"--nats", server.url(), "--subject", kSubject, "--plugin", ZEM_PLUGIN, "--attr",
                           std::string("qk_dat_dir=") + ZEM_CONF_DIR, "--config", (dir / "host.ini").string(),
                           (dir / "net").string()},
                          dir / "host.log");
        // The host must exit on its own with status 1 within 30 seconds.
        EXPECT_EQ(host.wait_exit(30s), std::optional<int>(1)) << host.output();
        EXPECT_NE(host.output().find(c.message), std::string::npos) << host.output();
        // The host must not report a start before it fails.
        EXPECT_EQ(host.output().find("service started"), std::string::npos) << host.output();
        // Both the right password and the wrong one are checked, raw only.
        expect_no_secret("zem-host", host.output(), {kHostPassword, wrong});
    }
}

// A host that may not publish to a requester's inbox says so, with the
// subject; the requester hears nothing and times out.
TEST(NatsHostRefusal, PublishingToAnInboxItMayNotIsLoggedWithTheSubject) {
    // A case where the host starts and runs, but one of its later publishes is refused.
    ScratchDir dir;
    // The host may publish only to subjects matching _INBOX.*.*.x, so it is refused on every inbox
    // channel zem uses. Neither user has any subscribe limits.
    const SecuredServer server(
        dir.path(), "authorization {\n  users = [\n"
                    "    { user: zem-host, password: \"h\", permissions: { publish: { allow: [\"_INBOX.*.*.x\"] } } }\n"
                    "    { user: zem, password: \"z\" }\n  ]\n}\n");
    ASSERT_TRUE(server.ready()) << read_file(dir / "nats-server.log");
    HostSettings settings;
    settings.transport = Transport::nats;
    settings.nats_url = server.url_with("zem-host:h");
    settings.subject = kSubject;
    settings.netdir = dir / "net";
    Host host(dir.path(), settings);
    ASSERT_TRUE(host.started());
    fs::create_directories(dir / "net");
    write_pattern_file(dir / "net" / "file", 1000, 3);
    // A 2-second timeout ends the silent wait quickly with kExitTimeout.
    const auto run = run_zem({"--url", server.url_with("zem:z"), "--subject", kSubject, "--timeout", "2", "du", "file"});
    EXPECT_EQ(run.status, kExitTimeout) << run.err;
    // This waits up to 10 seconds, since the host may log the refusal after zem has already given
    // up. The message is matched up to "_INBOX.", because the rest of the subject varies.
    EXPECT_TRUE(host.process().wait_for_output(
        "nats: the server does not permit this host to publish to _INBOX.", 10s))
        << host.output();
    // The first it may not publish is its answer on the hello subject, or the reply to the request.
    EXPECT_TRUE(host.output().find(".ZemHello_" + kSubject) != std::string::npos ||
                host.output().find(".ZemQkBrAckSvc_" + kSubject) != std::string::npos)
        << host.output();
}

} // namespace
} // namespace zem::integration
