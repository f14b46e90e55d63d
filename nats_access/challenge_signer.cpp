#include "nats_access/challenge_signer.h"

#include "nats_access/nkey.h"
#include "nats_access/secret_file.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>

namespace zem::nats_access {
namespace {

// Eight unsendable signatures in a row happen once in 2^64 connections.
constexpr int kMaxConnectAttempts = 8;
constexpr std::string_view kJwtArmour = "-----BEGIN NATS USER JWT-----";

// A copy in memory the library frees with free().
char *library_string(const std::string &text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool is_jwt_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

} // namespace

std::string read_user_jwt(const std::string &creds_file, std::string &jwt) {
    jwt.clear();
    std::string content;
    if (std::string error = read_secret_file(creds_file, ".creds file", content); !error.empty()) return error;
    const auto armour = content.find(kJwtArmour);
    if (armour != std::string::npos) {
        std::size_t start = armour + kJwtArmour.size();
        while (start < content.size() && (content[start] == '\r' || content[start] == '\n' || content[start] == ' '))
            ++start;
        std::size_t end = start;
        while (end < content.size() && is_jwt_char(content[end])) ++end;
        jwt = content.substr(start, end - start);
    }
    wipe(content);
    if (jwt.empty() || jwt.find('.') == std::string::npos)
        return "the .creds file " + creds_file + " holds no user JWT (the line after " + std::string(kJwtArmour) + ")";
    return {};
}

std::string ChallengeSigner::install(const Credentials &credentials, natsOptions *options) {
    kind_ = credentials.kind;
    natsStatus status = NATS_OK;
    std::string error;
    Seed seed;
    if (kind_ == Credentials::Kind::nkey) {
        file_ = credentials.nkey_file;
        error = read_seed_file(file_, seed);
        if (!error.empty()) return error;
        const std::string key = public_key(seed);
        seed.bytes.fill(0);
        if (key.empty()) return "the NKey seed in " + file_ + " gives no public key";
        status = natsOptions_SetNKey(options, key.c_str(), &ChallengeSigner::on_challenge, this);
        error = "NKey seed file " + file_;
    } else if (kind_ == Credentials::Kind::creds) {
        file_ = credentials.creds_file;
        std::string jwt;
        error = read_user_jwt(file_, jwt);
        if (error.empty()) error = read_seed_file(file_, seed, ".creds file");
        seed.bytes.fill(0);
        if (!error.empty()) return error;
        status = natsOptions_SetUserCredentialsCallbacks(options, &ChallengeSigner::on_user_jwt, this,
                                                         &ChallengeSigner::on_challenge, this);
        error = ".creds file " + file_;
    } else {
        return {};
    }
    if (status != NATS_OK) return error + ": " + natsStatus_GetText(status);
    return {};
}

std::vector<unsigned char> ChallengeSigner::sign(std::string_view nonce, std::string &error, bool &unsendable) const {
    unsendable = false;
    Seed seed;
    error = read_seed_file(file_, seed, kind_ == Credentials::Kind::creds ? ".creds file" : "seed file");
    if (!error.empty()) return {};
    std::vector<unsigned char> signature = nats_access::sign(seed, nonce);
    seed.bytes.fill(0);
    if (signature.empty()) {
        error = "cannot sign the server's challenge with the seed of " + file_;
        return {};
    }
    unsendable = signature.front() == 0;
    return signature;
}

natsStatus ChallengeSigner::on_challenge(char **error_text, unsigned char **signature, int *length, const char *nonce,
                                         void *closure) {
    auto *self = static_cast<ChallengeSigner *>(closure);
    std::string error;
    bool unsendable = false;
    const std::vector<unsigned char> signed_nonce = self->sign(nonce ? nonce : "", error, unsendable);
    self->unsendable_ = unsendable;
    if (unsendable) {
        ++self->unsendable_count_;
        error = "the signature of the server's challenge cannot be sent; trying again";
    }
    if (!error.empty()) {
        *error_text = library_string(error);
        return NATS_ERR;
    }
    *signature = static_cast<unsigned char *>(std::malloc(signed_nonce.size()));
    if (!*signature) return NATS_NO_MEMORY;
    std::memcpy(*signature, signed_nonce.data(), signed_nonce.size());
    *length = static_cast<int>(signed_nonce.size());
    return NATS_OK;
}

natsStatus ChallengeSigner::on_user_jwt(char **jwt, char **error_text, void *closure) {
    const auto *self = static_cast<const ChallengeSigner *>(closure);
    std::string text;
    const std::string error = read_user_jwt(self->file_, text);
    if (!error.empty()) {
        *error_text = library_string(error);
        return NATS_ERR;
    }
    *jwt = library_string(text);
    return *jwt ? NATS_OK : NATS_NO_MEMORY;
}

namespace {

// The client library allocates every message it receives on its reader
// thread and frees it on another once handled. At thousands of chunks a
// second glibc gave the top of that thread's heap back and grew it again
// for each burst (page faults, TLB flushes): a 7168-byte store through
// zem-host took 1.36 times as long. The heaps keep up to 8 MiB free at
// their top instead, and a message of any chunk size (at most 16 MiB)
// comes from them rather than from an mmap of its own; the host still
// gives freed memory back after a burst (malloc_trim).
void keep_heaps_for_messages() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    });
}

} // namespace

natsStatus connect(natsConnection **connection, natsOptions *options, ChallengeSigner &signer) {
    keep_heaps_for_messages();
    natsStatus status = NATS_OK;
    for (int attempt = 0; attempt < kMaxConnectAttempts; ++attempt) {
        signer.forget();
        status = natsConnection_Connect(connection, options);
        if (status == NATS_OK || !signer.last_unsendable()) break;
    }
    return status;
}

} // namespace zem::nats_access
