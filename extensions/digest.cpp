/*
 * Maps record flags and command-line names to digest algorithms, checks digest text, and hashes a
 * transfer's bytes incrementally with XXH3-128 from xxHash or SHA-256 from OpenSSL. A Digest is
 * started, fed by update(), then ended by finish(), whose text is cached in result_; so_far()
 * reads the digest midway without ending it. The untyped state_ is freed as the type algorithm_
 * names, so the two are set together. Every result is a prefix followed by lower-case hex.
 */
#include "extensions/digest.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <cstring>
#include <utility>

#include "wire/zem_request_data.h"

namespace zem {
namespace {

// The longer prefix, 7 characters, is what DigestText::kMax counts.
constexpr std::string_view kXxh3Prefix = "xxh3:";
constexpr std::string_view kSha256Prefix = "sha256:";

std::string_view prefix_of(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::xxh3_128: return kXxh3Prefix;
    case DigestAlgorithm::sha256: return kSha256Prefix;
    case DigestAlgorithm::none: break;
    }
    return {};
}

// Twice the digest's byte count: XXH3-128 gives 16 bytes, so 32 digits; SHA-256 gives 32 bytes, so
// 64.
std::size_t digits_of(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::xxh3_128: return 32;
    case DigestAlgorithm::sha256: return 64;
    case DigestAlgorithm::none: break;
    }
    return 0;
}

// Writes the high nibble of each byte first, so byte 0xa5 becomes "a5". The buffer needs prefix,
// 2*size digits and the terminator: for SHA-256 that is 7+64+1, exactly kMax+1.
void format(DigestText &out, DigestAlgorithm algorithm, const unsigned char *bytes, std::size_t size) {
    static const char hex[] = "0123456789abcdef";
    const std::string_view prefix = prefix_of(algorithm);
    std::memcpy(out.text, prefix.data(), prefix.size());
    std::size_t at = prefix.size();
    for (std::size_t i = 0; i < size; ++i) {
        out.text[at++] = hex[bytes[i] >> 4];
        out.text[at++] = hex[bytes[i] & 0xf];
    }
    out.text[at] = '\0';
    out.length = at;
}

} // namespace

DigestAlgorithm digest_algorithm(std::int32_t flags) {
    // The SHA-256 flag counts only alongside ZEM_FLAG_DIGEST; without it XXH3 is chosen.
    if (!(flags & ZEM_FLAG_DIGEST)) return DigestAlgorithm::none;
    return (flags & ZEM_FLAG_DIGEST_SHA256) ? DigestAlgorithm::sha256 : DigestAlgorithm::xxh3_128;
}

std::int32_t digest_flags(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::xxh3_128: return ZEM_FLAG_DIGEST;
    case DigestAlgorithm::sha256: return ZEM_FLAG_DIGEST | ZEM_FLAG_DIGEST_SHA256;
    case DigestAlgorithm::none: break;
    }
    return 0;
}

const char *digest_name(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::xxh3_128: return "xxh3";
    case DigestAlgorithm::sha256: return "sha256";
    case DigestAlgorithm::none: break;
    }
    return "none";
}

bool digest_from_name(std::string_view name, DigestAlgorithm &algorithm) {
    // none is in the list, so "none" maps back to DigestAlgorithm::none; matching is exact and
    // case-sensitive.
    for (const DigestAlgorithm a : {DigestAlgorithm::xxh3_128, DigestAlgorithm::sha256, DigestAlgorithm::none}) {
        if (name == digest_name(a)) {
            algorithm = a;
            return true;
        }
    }
    return false;
}

bool is_digest_value(std::string_view value, DigestAlgorithm algorithm) {
    const std::string_view prefix = prefix_of(algorithm);
    // An empty prefix rejects none; the length check, e.g. 5+32=37 for XXH3, comes before the
    // digit scan, and upper-case hex fails the scan.
    if (prefix.empty() || value.size() != prefix.size() + digits_of(algorithm) || !value.starts_with(prefix))
        return false;
    for (const char c : value.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Digest::~Digest() { reset(); }

Digest::Digest(Digest &&other) noexcept { *this = std::move(other); }

// The other's pointers are cleared before its reset(), so that reset frees nothing this digest now
// owns; it ends inactive with an empty result.
Digest &Digest::operator=(Digest &&other) noexcept {
    if (this == &other) return *this;
    reset();
    algorithm_ = other.algorithm_;
    state_ = other.state_;
    copy_ = other.copy_;
    finished_ = other.finished_;
    result_ = other.result_;
    other.state_ = nullptr;
    other.copy_ = nullptr;
    other.reset();
    return *this;
}

void Digest::reset() {
    // With no state, as after a failed start, algorithm_ is none, so nothing is freed here by the
    // wrong type.
    if (state_) {
        if (algorithm_ == DigestAlgorithm::xxh3_128) XXH3_freeState(static_cast<XXH3_state_t *>(state_));
        else EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(state_));
    }
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(copy_));
    state_ = nullptr;
    copy_ = nullptr;
    algorithm_ = DigestAlgorithm::none;
    finished_ = false;
    result_ = DigestText{};
}

bool Digest::start(DigestAlgorithm algorithm) {
    // Any earlier state goes first, so a failed start leaves the digest inactive with no state.
    reset();
    if (algorithm == DigestAlgorithm::none) return true;
    if (algorithm == DigestAlgorithm::xxh3_128) {
        XXH3_state_t *state = XXH3_createState();
        if (!state || XXH3_128bits_reset(state) != XXH_OK) {
            XXH3_freeState(state);
            return false;
        }
        state_ = state;
    } else {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context);
            return false;
        }
        state_ = context;
    }
    algorithm_ = algorithm;
    return true;
}

void Digest::update(const void *data, std::size_t size) {
    // After an SHA-256 update fails, state_ stays null, so later updates do nothing and finish()
    // gives empty text.
    if (!state_ || size == 0 || finished_) return;
    if (algorithm_ == DigestAlgorithm::xxh3_128) {
        XXH3_128bits_update(static_cast<XXH3_state_t *>(state_), data, size);
    } else if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(state_), data, size) != 1) {
        // A digest that missed bytes must never match: it gives no text.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(state_));
        state_ = nullptr;
    }
}

const DigestText &Digest::finish() {
    // A second call, or one with no state, returns the cached result_, which is empty if nothing
    // was formatted.
    if (finished_ || !state_) {
        finished_ = true;
        return result_;
    }
    finished_ = true;
    if (algorithm_ == DigestAlgorithm::xxh3_128) {
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(static_cast<XXH3_state_t *>(state_)));
        format(result_, algorithm_, canonical.digest, sizeof canonical.digest);
    } else {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // Any other size leaves result_ empty, so it can never match.
        if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(state_), bytes, &size) == 1 && size == 32)
            format(result_, algorithm_, bytes, size);
    }
    return result_;
}

bool Digest::so_far(DigestText &out) {
    // Cleared first, so a false return leaves out empty.
    out = DigestText{};
    if (finished_ || !state_) return false;
    if (algorithm_ == DigestAlgorithm::xxh3_128) {
        // XXH3 gives the digest of a state without ending it.
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(static_cast<XXH3_state_t *>(state_)));
        format(out, algorithm_, canonical.digest, sizeof canonical.digest);
        return true;
    }
    // SHA-256 ends a copy of its state; the copy is kept for the next call.
    if (!copy_) copy_ = EVP_MD_CTX_new();
    auto *copy = static_cast<EVP_MD_CTX *>(copy_);
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The copy is overwritten on every call and the live state_ is never ended; on failure copy_
    // stays allocated until reset().
    if (!copy || EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX *>(state_)) != 1 ||
        EVP_DigestFinal_ex(copy, bytes, &size) != 1 || size != 32)
        return false;
    format(out, algorithm_, bytes, size);
    return true;
}

} // namespace zem
