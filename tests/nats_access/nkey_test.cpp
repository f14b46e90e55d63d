// NKey seeds: their text, the public key the server knows, and seed files
// in the forms NATS tools write them.
#include "nats_access/nkey.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

namespace zem::nats_access {
namespace {

using test_support::ScratchDir;

// Fills the seed with fill + 7·i, wrapped to a byte by the cast. For example, fill 3 gives 3, 10,
// 17, and so on, so each fill and role gives a different, repeatable seed.
Seed seed_of(std::uint8_t fill, KeyRole role) {
    Seed seed;
    seed.role = role;
    for (std::size_t i = 0; i < seed.bytes.size(); ++i) seed.bytes[i] = static_cast<std::uint8_t>(fill + i * 7);
    return seed;
}

TEST(NKey, SeedTextRoundTripsAndNamesItsRole) {
    for (const auto role : {KeyRole::user, KeyRole::account, KeyRole::operator_key, KeyRole::server, KeyRole::cluster}) {
        const Seed seed = seed_of(3, role);
        const std::string text = encode_seed(seed);
        // Seed text is 58 characters: 'S', then the role's own value taken as a character, then
        // the encoded rest.
        ASSERT_EQ(text.size(), 58u);
        EXPECT_EQ(text[0], 'S');
        EXPECT_EQ(text[1], static_cast<char>(role));
        Seed decoded;
        ASSERT_TRUE(decode_seed(text, decoded)) << text;
        EXPECT_EQ(decoded.role, role);
        EXPECT_EQ(decoded.bytes, seed.bytes);
        const std::string key = public_key(seed);
        // The public key is 56 characters and opens with the role character, not with 'S'.
        ASSERT_EQ(key.size(), 56u);
        EXPECT_EQ(key[0], static_cast<char>(role));
    }
}

// Ed25519's first test vector (RFC 8032, 7.1): its secret key as a user's
// seed gives its public key.
TEST(NKey, PublicKeyIsTheEd25519KeyOfTheSeed) {
    const std::uint8_t secret[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                     0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                     0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    const KeyBytes expected = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                               0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                               0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    // The role is never set here, so the expected key, encoded for KeyRole::user, holds only if a
    // default-built Seed has the user role.
    Seed seed;
    std::copy(std::begin(secret), std::end(secret), seed.bytes.begin());
    EXPECT_EQ(public_key(seed), encode_public_key(KeyRole::user, expected));
}

TEST(NKey, DamagedSeedsAreRefused) {
    const std::string good = encode_seed(seed_of(9, KeyRole::user));
    std::string changed = good;
    // Swapping one letter for another valid letter keeps the text well-formed, so only its check
    // can catch the change.
    changed[20] = changed[20] == 'A' ? 'B' : 'A';
    std::string lower = good;
    // A lowercase letter is refused, so decoding is case-sensitive.
    lower[30] = 'a';
    const std::string public_text = public_key(seed_of(9, KeyRole::user));
    Seed out;
    // The bad inputs are one character short, one character long, a valid public key that is not a
    // seed, and an empty string.
    for (const std::string &bad : {changed, lower, good.substr(0, 57), good + "A", public_text, std::string()})
        EXPECT_FALSE(decode_seed(bad, out)) << bad;
}

TEST(NKey, SeedFilesOfTheUsualFormsAreRead) {
    ScratchDir dir;
    const Seed seed = seed_of(40, KeyRole::user);
    const std::string text = encode_seed(seed);
    const std::string key = public_key(seed);
    // The forms covered are a bare seed, a seed with a newline, CRLF lines followed by the public
    // key, and a seed between its armour lines after a JWT block in a .creds file.
    const struct {
        const char *name;
        std::string content;
    } files[] = {
        {"alone", text},
        {"with a newline", text + "\n"},
        {"with CRLF and the public key", text + "\r\n" + key + "\r\n"},
        {"in a .creds file", "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.e30.sig\n"
                             "------END NATS USER JWT------\n\n-----BEGIN USER NKEY SEED-----\n" +
                                 text + "\n------END USER NKEY SEED------\n"},
    };
    for (const auto &file : files) {
        SCOPED_TRACE(file.name);
        Seed read;
        EXPECT_EQ(read_seed_file(dir.write("seed", file.content).string(), read), "");
        EXPECT_EQ(read.bytes, seed.bytes);
        EXPECT_EQ(read.role, KeyRole::user);
    }
    Seed read;
    // A file holding only the public key is refused, and the message must not repeat that key.
    const std::string none = read_seed_file(dir.write("none", key + "\n").string(), read);
    EXPECT_NE(none.find("holds no NKey seed"), std::string::npos) << none;
    EXPECT_EQ(none.find(key), std::string::npos) << none;
    const std::string missing = read_seed_file((dir / "missing").string(), read);
    // A path that does not exist gives a read error rather than the no-seed error.
    EXPECT_NE(missing.find("cannot read the seed file"), std::string::npos) << missing;
}

} // namespace
} // namespace zem::nats_access
