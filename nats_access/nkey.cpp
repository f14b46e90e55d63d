/*
 * Encodes and decodes NKey text as unpadded base32 of a prefix, the key bytes and a little-endian
 * CRC-16, and uses OpenSSL's Ed25519 to turn a seed's 32 bytes into a public key or a signature.
 * decode_seed and encode_seed wrap the shared checksum helpers with the two seed prefix bytes.
 * read_seed_file scans a file's words for the first seed that decodes and wipes the file's text
 * either way.
 */
#include "nats_access/nkey.h"

#include "nats_access/secret_file.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace zem::nats_access {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// An alphabet index shifted left by 3 fills a byte's top five bits, so it comes out as the first
// base32 letter; kAlphabet[18] is 'S'.
constexpr std::uint8_t kSeedPrefix = 18 << 3;
// Two prefix bytes, 32 key bytes and 2 checksum bytes are 36 bytes, or 288 bits: 57 full letters
// plus one for the last 3 bits.
constexpr std::size_t kSeedTextLength = 58;

bool is_base32(char c) { return c != '\0' && std::strchr(kAlphabet, c) != nullptr; }

std::uint8_t prefix_byte(KeyRole role) {
    switch (role) {
    case KeyRole::operator_key: return 14 << 3;
    case KeyRole::account: return 0;
    case KeyRole::user: return 20 << 3;
    case KeyRole::server: return 13 << 3;
    case KeyRole::cluster: return 2 << 3;
    }
    return 20 << 3;
}

bool role_of_prefix(std::uint8_t prefix, KeyRole &role) {
    for (const KeyRole r : {KeyRole::operator_key, KeyRole::account, KeyRole::user, KeyRole::server,
                            KeyRole::cluster}) {
        if (prefix_byte(r) == prefix) {
            role = r;
            return true;
        }
    }
    return false;
}

// Polynomial 0x1021, initial value 0, most significant bit first.
std::uint16_t crc16(const std::uint8_t *data, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The raw bytes followed by their checksum, in base32.
std::string encode_with_checksum(std::vector<std::uint8_t> raw) {
    const std::uint16_t crc = crc16(raw.data(), raw.size());
    raw.push_back(static_cast<std::uint8_t>(crc & 0xff));
    raw.push_back(static_cast<std::uint8_t>(crc >> 8));
    return base32(raw.data(), raw.size());
}

// The bytes of base32 text whose checksum holds, without the checksum;
// false for a letter outside the alphabet or a wrong checksum.
bool decode_with_checksum(std::string_view text, std::vector<std::uint8_t> &raw) {
    raw.clear();
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (!is_base32(c)) return false;
        // Only the low `bits` bits of buffer are still unconsumed; higher bits wrapping out of the
        // unsigned value do no harm.
        buffer = (buffer << 5) | static_cast<unsigned>(std::strchr(kAlphabet, c) - kAlphabet);
        bits += 5;
        if (bits >= 8) {
            raw.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    // Trailing bits that make no whole byte are dropped; at least one payload byte plus the two
    // checksum bytes is required.
    if (raw.size() < 3) return false;
    const std::uint16_t stored = static_cast<std::uint16_t>(raw[raw.size() - 2] | (raw.back() << 8));
    raw.resize(raw.size() - 2);
    return crc16(raw.data(), raw.size()) == stored;
}

} // namespace

std::string base32(const std::uint8_t *data, std::size_t size) {
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 5) {
            text += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) text += kAlphabet[(buffer << (5 - bits)) & 31];
    return text;
}

bool decode_seed(std::string_view text, Seed &out) {
    if (text.size() != kSeedTextLength) return false;
    std::vector<std::uint8_t> raw;
    // 58 letters give 290 bits, hence 36 bytes with two stray bits, and 34 once the checksum is
    // removed.
    if (!decode_with_checksum(text, raw) || raw.size() != 34) return false;
    if ((raw[0] & 0xf8) != kSeedPrefix) return false;
    // The role byte straddles the first two bytes. For a user seed raw[0] is 149 and raw[1] is 0,
    // giving (5 << 5) | 0 = 160, which is 20 << 3. out changes only once the role matches.
    const auto role_prefix = static_cast<std::uint8_t>(((raw[0] & 7) << 5) | ((raw[1] & 0xf8) >> 3));
    if (!role_of_prefix(role_prefix, out.role)) return false;
    std::memcpy(out.bytes.data(), raw.data() + 2, out.bytes.size());
    return true;
}

std::string encode_seed(const Seed &seed) {
    const std::uint8_t role = prefix_byte(seed.role);
    std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>(kSeedPrefix | (role >> 5)),
                                     static_cast<std::uint8_t>((role & 31) << 3)};
    raw.insert(raw.end(), seed.bytes.begin(), seed.bytes.end());
    return encode_with_checksum(std::move(raw));
}

std::string encode_public_key(KeyRole role, const KeyBytes &key) {
    // One prefix byte, 32 key bytes and the checksum make 35 bytes, exactly 56 letters.
    std::vector<std::uint8_t> raw = {prefix_byte(role)};
    raw.insert(raw.end(), key.begin(), key.end());
    return encode_with_checksum(std::move(raw));
}

std::string public_key(const Seed &seed) {
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes.data(), seed.bytes.size());
    if (!key) return {};
    KeyBytes raw{};
    std::size_t size = raw.size();
    const bool ok = EVP_PKEY_get_raw_public_key(key, raw.data(), &size) == 1 && size == raw.size();
    EVP_PKEY_free(key);
    return ok ? encode_public_key(seed.role, raw) : std::string();
}

std::vector<std::uint8_t> sign(const Seed &seed, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes.data(), seed.bytes.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t size = signature.size();
    // Ed25519 in OpenSSL takes no digest and signs in one EVP_DigestSign call; any failure or odd
    // length yields an empty vector, and the unique_ptrs free both objects.
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) != 1 ||
        size != signature.size())
        return {};
    return signature;
}

std::string read_seed_file(const std::string &path, Seed &out, const char *what) {
    std::string content;
    if (std::string error = read_secret_file(path, what, content); !error.empty()) return error;
    // Words are separated by anything outside the base32 alphabet, so that
    // armour lines and line ends of either kind are skipped.
    std::size_t start = 0;
    while (start < content.size()) {
        while (start < content.size() && !is_base32(content[start])) ++start;
        std::size_t end = start;
        while (end < content.size() && is_base32(content[end])) ++end;
        // Only words starting with 'S' are tried, so a public key or other base32 words are passed
        // over; decode_seed checks length, prefix and checksum.
        if (end > start && content[start] == 'S' && decode_seed(std::string_view(content).substr(start, end - start), out)) {
            // The copy of the seed in memory is wiped once it is decoded.
            wipe(content);
            return {};
        }
        start = end;
    }
    wipe(content);
    return std::string("the ") + what + " " + path + " holds no NKey seed (a line of 58 letters and digits starting with S)";
}

} // namespace zem::nats_access
