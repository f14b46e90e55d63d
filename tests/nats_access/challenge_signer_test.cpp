// NKey and .creds users answer the server's challenge on every connection,
// also when the signature of a nonce begins with a zero byte (one nonce in
// 256): the library would send no signature for it and the server would
// refuse the user.
#include "nats_access/connection_setup.h"

#include "nats_identities.h"
#include "nats_server.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

namespace zem::nats_access {
namespace {

using test_support::ScratchDir;

// Each test runs twice, once per credential kind, so the same connection loop checks an NKey seed
// file and a .creds file.
class ChallengeAnswers : public ::testing::TestWithParam<Credentials::Kind> {};

TEST_P(ChallengeAnswers, EveryConnectionIsAcceptedUntilAnUnsendableSignatureWasMet) {
    ScratchDir dir;
    ConnectSettings settings;
    // The kind decides which of nkey_file or creds_file apply() goes on to read.
    settings.credentials.kind = GetParam();
    std::string config;
    if (GetParam() == Credentials::Kind::nkey) {
        const auto user = test_support::make_nkey(KeyRole::user);
        // The server lists only the user's public key, while the client gets the seed on its own
        // line.
        config = "authorization { users = [ { nkey: " + user.public_key + " } ] }\n";
        settings.credentials.nkey_file = dir.write("user.nk", user.seed + "\n").string();
    } else {
        const test_support::NatsOperator authority;
        config = authority.server_config(dir.path());
        // The operator writes both the server configuration and the user's .creds file, so the
        // server accepts the user that file names.
        settings.credentials.creds_file = authority.write_user_creds(dir / "user.creds", "user", {}).string();
    }
    test_support::NatsServer server(dir.path(), {"-c", dir.write("server.conf", config).string()});
    ASSERT_TRUE(server.ready());
    settings.urls.servers = {server.url()};

    natsOptions *options = nullptr;
    // One options object is set up once by apply(), which returns an empty string on success, and
    // is reused for every connection.
    ASSERT_EQ(natsOptions_Create(&options), NATS_OK);
    ChallengeSigner signer;
    ASSERT_EQ(apply(settings, options, signer), "");
    // A signature starts with a zero byte once in 256 nonces on average.
    for (int attempt = 0; attempt < 5000 && signer.unsendable_count() == 0; ++attempt) {
        natsConnection *connection = nullptr;
        const natsStatus status = connect(&connection, options, signer);
        // Every connection must succeed, including the one on which the signer meets the
        // unsendable signature.
        ASSERT_EQ(status, NATS_OK) << "connection " << attempt << ": " << library_error(status);
        // Each connection is destroyed before the next, so only one is open at a time.
        natsConnection_Destroy(connection);
    }
    natsOptions_Destroy(options);
    // Without this check the loop could pass without ever meeting the case the test is about.
    EXPECT_GT(signer.unsendable_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Users, ChallengeAnswers,
                         ::testing::Values(Credentials::Kind::nkey, Credentials::Kind::creds),
                         [](const auto &param) { return param.param == Credentials::Kind::nkey ? "NKey" : "Creds"; });

// The JWT is the line after the BEGIN armour, with its CRLF removed. An empty file, an empty line
// after the armour, or a JWT with no armour all give the "holds no user JWT" error.
TEST(ChallengeSigner, TheUserJwtIsTheLineAfterItsArmour) {
    ScratchDir dir;
    std::string jwt;
    EXPECT_EQ(read_user_jwt(dir.write("a.creds", "-----BEGIN NATS USER JWT-----\r\neyJ.e30.c2ln\r\n------END NATS USER "
                                                 "JWT------\r\n").string(),
                            jwt),
              "");
    EXPECT_EQ(jwt, "eyJ.e30.c2ln");
    for (const std::string content : {"", "-----BEGIN NATS USER JWT-----\n\n------END NATS USER JWT------\n",
                                      "eyJ.e30.c2ln\n"}) {
        const std::string error = read_user_jwt(dir.write("b.creds", content).string(), jwt);
        EXPECT_NE(error.find("holds no user JWT"), std::string::npos) << error;
    }
}

} // namespace
} // namespace zem::nats_access
