// The end-to-end digest of a transfer, the same on both sides: the host's
// plug-in and the requester hash the data bytes of every chunk in the
// order they travel and compare the result as `ALG:HEX` (the ZEM_FLAG_DIGEST
// contract in wire/zem_request_data.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zem {

enum class DigestAlgorithm {
    none,     // not checked
    xxh3_128, // "xxh3:", 32 hex digits (the default: fast enough to be always on)
    sha256,   // "sha256:", 64 hex digits
};

// The algorithm a record's flags ask for (none without ZEM_FLAG_DIGEST).
DigestAlgorithm digest_algorithm(std::int32_t flags);
// The flags that ask for an algorithm (0 for none).
std::int32_t digest_flags(DigestAlgorithm algorithm);
// "xxh3", "sha256" or "none": the name in values and on the command line.
const char *digest_name(DigestAlgorithm algorithm);
// The algorithm of a command-line name; false for an unknown name.
bool digest_from_name(std::string_view name, DigestAlgorithm &algorithm);

// A digest as it travels: "xxh3:" or "sha256:" and lower-case hex.
struct DigestText {
    static constexpr std::size_t kMax = 7 + 64; // "sha256:" and 64 digits
    char text[kMax + 1] = {};
    std::size_t length = 0;
    std::string_view view() const { return {text, length}; }
    bool empty() const { return length == 0; }
};

// Whether `value` is a well-formed digest of `algorithm`: its prefix, then
// exactly its number of lower-case hex digits and nothing else.
bool is_digest_value(std::string_view value, DigestAlgorithm algorithm);

// An incremental hasher. One owner; the hash state is allocated by start()
// and released by the destructor or the next start(). Cheap per update: no
// allocation after start().
class Digest {
public:
    Digest() = default;
    ~Digest();
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;
    // The state moves with the digest; the one moved from is inactive.
    Digest(Digest &&other) noexcept;
    Digest &operator=(Digest &&other) noexcept;

    // Begins a new digest (none: nothing is hashed). False when the state
    // cannot be allocated; the digest is then inactive.
    bool start(DigestAlgorithm algorithm);
    bool active() const { return algorithm_ != DigestAlgorithm::none; }
    DigestAlgorithm algorithm() const { return algorithm_; }
    // Hashes the next bytes. After finish() only empty updates may follow.
    void update(const void *data, std::size_t size);
    // The digest of all bytes so far. The first call ends the hashing; later
    // calls give the same text. Empty when inactive or when the library
    // failed.
    const DigestText &finish();
    // The digest of the bytes so far, while hashing goes on: false when it
    // cannot be made (no memory for a copy of the state, or finished).
    bool so_far(DigestText &out);
    // Drops the state: inactive until the next start().
    void reset();

private:
    DigestAlgorithm algorithm_ = DigestAlgorithm::none;
    void *state_ = nullptr; // XXH3_state_t or EVP_MD_CTX, by algorithm_
    void *copy_ = nullptr;  // EVP_MD_CTX for so_far(), made at its first call
    bool finished_ = false;
    DigestText result_;
};

} // namespace zem
