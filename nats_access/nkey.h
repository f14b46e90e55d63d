// NKeys, the Ed25519 keys NATS uses to authenticate: a seed ("S..." text)
// and the public key the server knows ("U..." for a user). Both are
// base32 text (RFC 4648 alphabet, no padding) of a prefix, the 32 key bytes
// and a CRC-16 (XMODEM, little-endian) over what precedes it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zem::nats_access {

// The first letter of a key's text tells its role.
enum class KeyRole : char {
    operator_key = 'O',
    account = 'A',
    user = 'U',
    server = 'N',
    cluster = 'C',
};

using KeyBytes = std::array<std::uint8_t, 32>;

struct Seed {
    KeyRole role = KeyRole::user;
    KeyBytes bytes{}; // the Ed25519 private key seed
};

// Decodes a seed's text; false when it is not one (bad letter, length,
// prefix or checksum).
bool decode_seed(std::string_view text, Seed &out);

// The seed's text, "S" then the role's letter.
std::string encode_seed(const Seed &seed);

// The public key's text of a seed; empty when the key cannot be derived.
std::string public_key(const Seed &seed);

// The Ed25519 signature (64 bytes) of `message` by the seed's key; empty
// when it cannot be made.
std::vector<std::uint8_t> sign(const Seed &seed, std::string_view message);

// The public key's text of raw public key bytes.
std::string encode_public_key(KeyRole role, const KeyBytes &key);

// Bytes as unpadded base32 (RFC 4648 alphabet), as NKeys and JWT ids use it.
std::string base32(const std::uint8_t *data, std::size_t size);

// Reads the first seed in a file: a file with the seed alone, or one that
// holds it among other text (a .creds file, or a seed and its public key).
// Empty on success, else why, naming the file as `what`; the file's content
// is never part of the text.
std::string read_seed_file(const std::string &path, Seed &out, const char *what = "seed file");

} // namespace zem::nats_access
