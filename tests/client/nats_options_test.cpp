// Where the requester's NATS credentials, TLS files and inbox prefix come
// from: the options, the URL, or else the environment; one kind at a time.
#include "client/nats_options.h"
#include "client/requester.h"

#include "nats_identities.h"
#include "scratch_dir.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

namespace zem::test {
namespace {

using Kind = nats_access::Credentials::Kind;
using test_support::ScratchDir;

TEST(NatsOptions, CredentialsComeFromOnePlace) {
    ScratchDir dir;
    const std::string password_file = dir.write("password", "pa:ss@word\n").string();
    const std::string token_file = dir.write("token", "t0ken").string();
    const std::string creds_file = test_support::NatsOperator().write_user_creds(dir / "user.creds", "zem", {}).string();
    NatsEnvironment env;
    env.user = "env-user";
    env.password = "env-password";
    const struct {
        const char *what;
        std::string url;
        NatsOptions options;
        Kind kind;
        std::string user;
        std::string secret; // password or token
    } cases[] = {
        {"none", "nats://h:1", {}, Kind::none, "", ""},
        {"the URL's", "nats://u:p%40ss@h:1", {}, Kind::user_password, "u", "p@ss"},
        {"a user and password file", "nats://h:1", [&] {
             NatsOptions o;
             o.user = "zem";
             o.password_file = password_file;
             return o;
         }(), Kind::user_password, "zem", "pa:ss@word"},
        {"a token file", "nats://h:1", [&] {
             NatsOptions o;
             o.token_file = token_file;
             return o;
         }(), Kind::token, "", "t0ken"},
        {"the environment, when nothing else gives any", "nats://h:1", [&] {
             NatsOptions o;
             o.environment = env;
             return o;
         }(), Kind::user_password, "env-user", "env-password"},
        {"the URL before the environment", "nats://tok@h:1", [&] {
             NatsOptions o;
             o.environment = env;
             return o;
         }(), Kind::token, "", "tok"},
        {"a .creds option before NATS_TOKEN", "nats://h:1", [&] {
             NatsOptions o;
             o.creds_file = creds_file;
             o.environment.token = "env-token";
             return o;
         }(), Kind::creds, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        NatsConnection connection;
        ASSERT_EQ(resolve_nats_options(c.url, c.options, connection), "");
        const auto &credentials = connection.settings.credentials;
        EXPECT_EQ(credentials.kind, c.kind);
        EXPECT_EQ(credentials.user, c.user);
        EXPECT_EQ(c.kind == Kind::token ? credentials.token : credentials.password, c.secret);
        EXPECT_EQ(connection.settings.urls.servers, std::vector<std::string>{"nats://h:1"});
        EXPECT_EQ(connection.settings.name, "zem");
    }
}

TEST(NatsOptions, AmbiguousOrIncompleteSettingsAreUsageErrors) {
    ScratchDir dir;
    const std::string password_file = dir.write("password", "secret-word\n").string();
    const struct {
        const char *what;
        std::string url;
        NatsOptions options;
        std::string error;
    } cases[] = {
        {"the URL's credentials and --creds", "nats://u:secret-word@h:1", [] {
             NatsOptions o;
             o.creds_file = "x.creds";
             return o;
         }(), "give one kind of NATS credentials, not --creds and the URL's credentials"},
        {"--nkey and --token-file", "nats://h:1", [&] {
             NatsOptions o;
             o.nkey_file = "x.nk";
             o.token_file = password_file;
             return o;
         }(), "not --nkey and --token-file"},
        {"a user without a password", "nats://h:1", [] {
             NatsOptions o;
             o.user = "zem";
             return o;
         }(), "--user needs --password-file"},
        {"two kinds in the environment", "nats://h:1", [] {
             NatsOptions o;
             o.environment.creds = "x.creds";
             o.environment.nkey = "x.nk";
             return o;
         }(), "the environment holds more than one kind of NATS credentials: NATS_CREDS and NATS_NKEY"},
        {"NATS_PASSWORD alone", "nats://h:1", [] {
             NatsOptions o;
             o.environment.password = "secret-word";
             return o;
         }(), "NATS_USER and NATS_PASSWORD go together"},
        {"a certificate without its key", "nats://h:1", [] {
             NatsOptions o;
             o.tls_cert_file = "c.pem";
             return o;
         }(), "a client certificate and its key go together"},
        {"a missing password file", "nats://h:1", [&] {
             NatsOptions o;
             o.user = "zem";
             o.password_file = (dir / "missing").string();
             return o;
         }(), "cannot read the secret file"},
        {"a missing .creds file", "nats://h:1", [&] {
             NatsOptions o;
             o.creds_file = (dir / "missing.creds").string();
             return o;
         }(), "cannot read the .creds file"},
        {"a .creds file without a JWT", "nats://h:1", [&] {
             NatsOptions o;
             o.creds_file = dir.write("seed-only.creds", "-----BEGIN USER NKEY SEED-----\nsecret-word\n").string();
             return o;
         }(), "holds no user JWT"},
        {"a seed file without a seed", "nats://h:1", [&] {
             NatsOptions o;
             o.nkey_file = dir.write("not-a-seed", "secret-word\n").string();
             return o;
         }(), "holds no NKey seed"},
        {"a CA file that is no certificate", "nats://h:1", [&] {
             NatsOptions o;
             o.tls_ca_file = dir.write("ca.pem", "secret-word\n").string();
             return o;
         }(), "CA file"},
        {"a wildcard in the inbox prefix", "nats://h:1", [] {
             NatsOptions o;
             o.inbox_prefix = "_INBOX.*";
             return o;
         }(), "may hold no wildcard"},
        {"an empty token in the inbox prefix", "nats://h:1", [] {
             NatsOptions o;
             o.environment.inbox_prefix = "_INBOX..x";
             return o;
         }(), "has an empty token"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        NatsConnection connection;
        const std::string error = resolve_nats_options(c.url, c.options, connection);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("secret-word"), std::string::npos) << error;
    }
}

TEST(NatsOptions, TlsFilesAndInboxPrefixFallBackToTheEnvironment) {
    ScratchDir dir;
    const auto environment_ca = test_support::make_test_ca(dir.path(), "environment-ca").certificate.string();
    const auto option_ca = test_support::make_test_ca(dir.path(), "option-ca").certificate.string();
    NatsOptions options;
    options.environment.ca = environment_ca;
    options.environment.inbox_prefix = "_INBOX.alice";
    NatsConnection connection;
    ASSERT_EQ(resolve_nats_options("nats://h:1", options, connection), "");
    EXPECT_EQ(connection.settings.tls.ca_file, environment_ca);
    EXPECT_TRUE(nats_access::tls_required(connection.settings));
    EXPECT_EQ(connection.inbox_prefix, "_INBOX.alice");

    options.tls_ca_file = option_ca;
    options.inbox_prefix = "_INBOX.bob";
    ASSERT_EQ(resolve_nats_options("nats://h:1", options, connection), "");
    EXPECT_EQ(connection.settings.tls.ca_file, option_ca);
    EXPECT_EQ(connection.inbox_prefix, "_INBOX.bob");

    ASSERT_EQ(resolve_nats_options("nats://h:1", {}, connection), "");
    EXPECT_FALSE(nats_access::tls_required(connection.settings));
    EXPECT_EQ(connection.inbox_prefix, "_INBOX");
    ASSERT_EQ(resolve_nats_options("tls://h:1", {}, connection), "");
    EXPECT_TRUE(nats_access::tls_required(connection.settings));
}

// The tcp transport has no TLS and no NATS credentials: asking for them
// there is a mistake, not something to ignore.
TEST(NatsOptions, NatsOptionsWithATcpUrlAreAUsageError) {
    RequesterOptions options;
    options.url = "tcp://127.0.0.1:1";
    options.nats.tls = true;
    Result result;
    EXPECT_FALSE(Requester::connect(options, result));
    EXPECT_EQ(result.kind, ErrorKind::usage);
    EXPECT_NE(result.message.find("apply to nats:// and tls:// URLs"), std::string::npos) << result.message;
}

} // namespace
} // namespace zem::test
