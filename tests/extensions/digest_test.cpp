/*
 * Tests the streaming digest and its helpers. digest_of feeds a string to a Digest in pieces of a
 * chosen size and returns the finished text, so the tests can compare results across algorithms,
 * ways of cutting the input, restarts and prefixes. The remaining tests check the strict
 * "name:hex" form of a digest value and the round trip between an algorithm, its request flags and
 * its name.
 */
#include "extensions/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/zem_request_data.h"

namespace {

using zem::Digest;
using zem::DigestAlgorithm;

// Steps through the bytes at multiples of piece, and the last piece takes only what remains: 10
// bytes with piece 4 go in as 4, 4 and 2. An empty string makes no update call, so the result is
// the digest of no input. piece must not be zero, or the loop never advances on a non-empty
// string.
std::string digest_of(DigestAlgorithm algorithm, const std::string &bytes, std::size_t piece) {
    Digest digest;
    EXPECT_TRUE(digest.start(algorithm));
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        digest.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    return std::string(digest.finish().view());
}

TEST(Digest, KnownValues) {
    // The published digests of the empty input and of "abc".
    EXPECT_EQ(digest_of(DigestAlgorithm::xxh3_128, "", 1), "xxh3:99aa06d3014798d86001c324468d497f");
    EXPECT_EQ(digest_of(DigestAlgorithm::sha256, "abc", 1),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, DoesNotDependOnHowTheBytesAreCut) {
    std::string bytes(300000, '\0');
    // A fixed formula gives the same varied input on every run, with no randomness that could hide
    // a failure.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    for (const DigestAlgorithm algorithm : {DigestAlgorithm::xxh3_128, DigestAlgorithm::sha256}) {
        const std::string whole = digest_of(algorithm, bytes, bytes.size());
        EXPECT_TRUE(zem::is_digest_value(whole, algorithm)) << whole;
        // Pieces of 1 and 7 bytes cross every internal block boundary. 262144 leaves an uneven
        // tail of 37856 bytes, and 7168 does not divide 300000 either.
        for (const std::size_t piece : {1u, 7u, 4096u, 7168u, 262144u})
            EXPECT_EQ(digest_of(algorithm, bytes, piece), whole) << piece;
        std::string flipped = bytes;
        // A single low bit flipped in the middle of the input must change the digest. With
        // 7168-byte pieces, byte 123456 falls inside the eighteenth piece rather than at a
        // boundary.
        flipped[123456] ^= 0x01;
        EXPECT_NE(digest_of(algorithm, flipped, 7168), whole);
    }
}

TEST(Digest, FinishIsFinalAndStartBeginsAnew) {
    Digest digest;
    ASSERT_TRUE(digest.start(DigestAlgorithm::xxh3_128));
    digest.update("abc", 3);
    const std::string first(digest.finish().view());
    digest.update("more", 4); // ignored: the digest is done
    EXPECT_EQ(digest.finish().view(), first);
    // start resets all state, so the same three bytes give the first digest again.
    ASSERT_TRUE(digest.start(DigestAlgorithm::xxh3_128));
    digest.update("abc", 3);
    EXPECT_EQ(digest.finish().view(), first);
}

TEST(Digest, SoFarIsTheDigestOfEachPrefixAndHashingGoesOn) {
    const std::string bytes = "the quick brown fox jumps over the lazy dog";
    for (const DigestAlgorithm algorithm : {DigestAlgorithm::xxh3_128, DigestAlgorithm::sha256}) {
        Digest digest;
        ASSERT_TRUE(digest.start(algorithm));
        // Ten-byte steps over 43 bytes give prefixes ending at 10, 20, 30, 40 and 43, and each is
        // checked against a digest computed fresh.
        for (std::size_t at = 0; at < bytes.size(); at += 10) {
            const std::size_t end = std::min(at + 10, bytes.size());
            digest.update(bytes.data() + at, end - at);
            zem::DigestText prefix;
            ASSERT_TRUE(digest.so_far(prefix));
            EXPECT_EQ(prefix.view(), digest_of(algorithm, bytes.substr(0, end), 1)) << end;
        }
        EXPECT_EQ(digest.finish().view(), digest_of(algorithm, bytes, bytes.size()));
        // A finished digest has no prefix to give.
        zem::DigestText after;
        EXPECT_FALSE(digest.so_far(after));
        EXPECT_TRUE(after.empty());
    }
}

TEST(Digest, NoneHashesNothing) {
    Digest digest;
    ASSERT_TRUE(digest.start(DigestAlgorithm::none));
    // With none, the digest is inactive, updates are accepted, and finish gives empty text.
    EXPECT_FALSE(digest.active());
    digest.update("abc", 3);
    EXPECT_TRUE(digest.finish().empty());
}

TEST(DigestValue, StrictForm) {
    const std::string hex32 = "0123456789abcdef0123456789abcdef";
    const std::string hex64 = hex32 + hex32;
    struct Case {
        std::string value;
        DigestAlgorithm algorithm;
        bool valid;
    };
    const Case cases[] = {
        {"xxh3:" + hex32, DigestAlgorithm::xxh3_128, true},
        {"sha256:" + hex64, DigestAlgorithm::sha256, true},
        {"xxh3:" + hex64, DigestAlgorithm::xxh3_128, false},   // too long
        {"xxh3:" + hex32.substr(1), DigestAlgorithm::xxh3_128, false}, // too short
        {"sha256:" + hex32, DigestAlgorithm::sha256, false},
        {"sha256:" + hex64, DigestAlgorithm::xxh3_128, false}, // another algorithm
        {"xxh3:0123456789ABCDEF0123456789abcdef", DigestAlgorithm::xxh3_128, false}, // upper case
        {"xxh3:0123456789abcdeg0123456789abcdef", DigestAlgorithm::xxh3_128, false}, // not hex
        {"XXH3:" + hex32, DigestAlgorithm::xxh3_128, false},
        {hex32, DigestAlgorithm::xxh3_128, false},
        {"", DigestAlgorithm::none, false},
    };
    for (const Case &c : cases) EXPECT_EQ(zem::is_digest_value(c.value, c.algorithm), c.valid) << c.value;
}

TEST(DigestFlags, AlgorithmOfTheFlagsAndBack) {
    EXPECT_EQ(zem::digest_algorithm(0), DigestAlgorithm::none);
    // The SHA-256 bit alone asks for nothing: ZEM_FLAG_DIGEST turns it on.
    EXPECT_EQ(zem::digest_algorithm(ZEM_FLAG_DIGEST_SHA256), DigestAlgorithm::none);
    for (const DigestAlgorithm a : {DigestAlgorithm::none, DigestAlgorithm::xxh3_128, DigestAlgorithm::sha256}) {
        // ZEM_FLAG_DIRECTORY is added to show that unrelated bits do not change the algorithm that
        // is read back.
        EXPECT_EQ(zem::digest_algorithm(zem::digest_flags(a) | ZEM_FLAG_DIRECTORY), a);
        DigestAlgorithm named = DigestAlgorithm::none;
        ASSERT_TRUE(zem::digest_from_name(zem::digest_name(a), named));
        EXPECT_EQ(named, a);
    }
    DigestAlgorithm unknown = DigestAlgorithm::sha256;
    // An unknown name is refused with false.
    EXPECT_FALSE(zem::digest_from_name("md5", unknown));
}

} // namespace
