/*
 * Creates NATS identities for tests. make_nkey turns random bytes into a seed and its public key.
 * make_jwt completes a claims object by putting a SHA-512/256 hash of the claims into its empty
 * "jti", then signs the header and claims with the issuer's seed. NatsOperator's constructor makes
 * an operator key and an account key, an operator JWT that the operator issues about itself, and
 * an account JWT issued by the operator. server_config writes the operator JWT to a file and
 * preloads the account JWT into a memory resolver. write_user_creds makes a new user key, has the
 * account issue its JWT, and writes both into a .creds file.
 */
#include "nats_identities.h"

#include "file_contents.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace zem::test_support {
namespace {

using nats_access::KeyRole;

// Encodes six bits at a time with no '=' padding, as JWT segments use. For example, "a" (0x61)
// gives 0x61 >> 2 = 24, 'Y', and the 2 leftover bits 01 shifted up to 010000 = 16 give 'Q', so the
// result is "YQ".
std::string base64url(const std::string &bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (const unsigned char byte : bytes) {
        // Only the low `bits` bits of buffer are read; older bits shifted out the top are never
        // used.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            text += kAlphabet[(buffer >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    // Leftover bits are filled with zeros on the right to make one last character.
    if (bits > 0) text += kAlphabet[(buffer << (6 - bits)) & 63];
    return text;
}

std::string json_list(const std::vector<std::string> &subjects) {
    std::string text = "[";
    // Subjects are written as quoted strings joined by commas, so {"a","b"} gives ["a","b"] and an
    // empty list gives [].
    for (std::size_t i = 0; i < subjects.size(); ++i) text += (i ? ",\"" : "\"") + subjects[i] + "\"";
    return text + "]";
}

std::string json_permission(const std::vector<std::string> &subjects) {
    // An empty list becomes {} with no "allow" key.
    return subjects.empty() ? "{}" : "{\"allow\":" + json_list(subjects) + "}";
}

std::string sign(const std::string &seed_text, const std::string &message) {
    nats_access::Seed seed;
    // Throws if the text doesn't decode as a seed, or if signing gives no signature.
    if (!nats_access::decode_seed(seed_text, seed)) throw std::runtime_error("not a seed");
    const std::vector<std::uint8_t> signature = nats_access::sign(seed, message);
    if (signature.empty()) throw std::runtime_error("cannot sign with an Ed25519 key");
    return std::string(signature.begin(), signature.end());
}

// A JWT of claims whose "jti" is filled in here (the claims begin with
// {"jti":"", ...), issued and signed by `issuer`.
std::string make_jwt(const std::string &claims_without_jti, const NKeyPair &issuer) {
    unsigned char hash[32];
    unsigned int hash_size = sizeof hash;
    // The hash covers the claims while "jti" is still empty, and its base32 text is put after the
    // 7 characters of "jti":" so the empty value becomes that text. This relies on the claims
    // beginning as claims_head makes them.
    if (EVP_Digest(claims_without_jti.data(), claims_without_jti.size(), hash, &hash_size, EVP_sha512_256(),
                   nullptr) != 1)
        throw std::runtime_error("cannot hash the claims");
    std::string claims = claims_without_jti;
    claims.insert(claims.find("\"jti\":\"") + 7, nats_access::base32(hash, hash_size));
    // The signature covers the base64url header, a dot and the base64url claims, and is added as
    // the third dot-separated segment.
    const std::string signed_part =
        base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." + base64url(claims);
    return signed_part + "." + base64url(sign(issuer.seed, signed_part));
}

std::string claims_head(const std::string &issuer, const std::string &name, const std::string &subject) {
    // iat is the current time in seconds. The text ends in a comma and leaves the object open, so
    // callers append a "nats" member and the closing brace.
    return R"({"jti":"","iat":)" + std::to_string(std::time(nullptr)) + R"(,"iss":")" + issuer + R"(","name":")" +
           name + R"(","sub":")" + subject + R"(",)";
}

} // namespace

NKeyPair make_nkey(KeyRole role) {
    nats_access::Seed seed;
    seed.role = role;
    // The seed's bytes all come from OpenSSL's RAND_bytes; any failure becomes an exception rather
    // than a weak key.
    if (RAND_bytes(seed.bytes.data(), static_cast<int>(seed.bytes.size())) != 1)
        throw std::runtime_error("no random bytes for a key");
    return {nats_access::encode_seed(seed), nats_access::public_key(seed)};
}

NatsOperator::NatsOperator()
    : operator_key_(make_nkey(KeyRole::operator_key)), account_key_(make_nkey(KeyRole::account)) {
    // The operator JWT names the operator key as both issuer and subject and is signed with the
    // operator's own seed. The account JWT is issued and signed by the operator, with -1 for each
    // limit.
    operator_jwt_ = make_jwt(claims_head(operator_key_.public_key, "zem-test-operator", operator_key_.public_key) +
                                 R"("nats":{"type":"operator","version":2}})",
                             operator_key_);
    account_jwt_ = make_jwt(
        claims_head(operator_key_.public_key, "zem-test-account", account_key_.public_key) +
            R"("nats":{"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,"wildcards":true,)"
            R"("conn":-1,"leaf":-1},"default_permissions":{"pub":{},"sub":{}},"type":"account","version":2}})",
        operator_key_);
}

std::string NatsOperator::server_config(const std::filesystem::path &dir) const {
    const auto jwt = dir / "operator.jwt";
    write_file(jwt, operator_jwt_ + "\n");
    // The account JWT is keyed by the account's public key, so the server knows the account
    // without fetching it.
    return "operator: \"" + jwt.string() + "\"\nresolver: MEMORY\nresolver_preload: {\n  " +
           account_key_.public_key + ": \"" + account_jwt_ + "\"\n}\n";
}

std::filesystem::path NatsOperator::write_user_creds(const std::filesystem::path &file, const std::string &name,
                                                     const UserPermissions &permissions, std::string *seed) const {
    // Each call makes a new user key. Its JWT is issued by the account and signed with the
    // account's seed, and the publish and subscribe lists go in through json_permission.
    const NKeyPair user = make_nkey(KeyRole::user);
    const std::string jwt =
        make_jwt(claims_head(account_key_.public_key, name, user.public_key) + R"("nats":{"pub":)" +
                     json_permission(permissions.publish) + R"(,"sub":)" + json_permission(permissions.subscribe) +
                     R"(,"subs":-1,"data":-1,"payload":-1,"type":"user","version":2}})",
                 account_key_);
    write_file(file, "-----BEGIN NATS USER JWT-----\n" + jwt +
                         "\n------END NATS USER JWT------\n\n"
                         "************************* IMPORTANT *************************\n"
                         "NKEY Seed printed below can be used to sign and prove identity.\n"
                         "NKEYs are sensitive and should be treated as secrets.\n\n"
                         "-----BEGIN USER NKEY SEED-----\n" +
                         user.seed +
                         "\n------END USER NKEY SEED------\n\n"
                         "*************************************************************\n");
    // seed may be null when the caller doesn't need the user's seed.
    if (seed) *seed = user.seed;
    return file;
}

} // namespace zem::test_support
