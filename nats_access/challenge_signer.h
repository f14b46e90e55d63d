// Answers a NATS server's challenge for NKey and .creds users: the server
// sends a nonce in its INFO and the client returns the nonce signed with
// the user's seed (and, for a .creds file, the user's JWT). The files are
// read at each connection and the seed is wiped as soon as it has signed,
// so a host that reconnects for days holds no seed in between and takes a
// replaced file at its next connection.
//
// The library would sign too, but it leaves the signature out of its
// CONNECT when the signature's first byte is zero, and the server refuses
// that connection ("Signature missing"): one connection in 256. Such an
// attempt is ended here before it is sent and `connect` tries again; the
// next INFO brings a new nonce.
#pragma once

#include "nats_access/credentials.h"

#include <nats/nats.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace zem::nats_access {

class ChallengeSigner {
public:
    // Reads the credentials' files once, to name a file that cannot be used
    // now rather than as a failed connection, and points `options` at this
    // signer, which must outlive every connection made with them. Empty on
    // success, else why. Credentials of other kinds are left alone.
    std::string install(const Credentials &credentials, natsOptions *options);

    // The signature of `nonce`; empty with `error` set when there is none.
    // `unsendable` tells a signature the library would not send.
    std::vector<unsigned char> sign(std::string_view nonce, std::string &error, bool &unsendable) const;

    // Whether the challenge of the last attempt was answered with a
    // signature that could not be sent; `forget` clears it before an attempt.
    bool last_unsendable() const { return unsendable_.load(); }
    void forget() { unsendable_ = false; }
    // How many connection attempts were ended that way.
    unsigned unsendable_count() const { return unsendable_count_.load(); }

private:
    static natsStatus on_challenge(char **error_text, unsigned char **signature, int *length, const char *nonce,
                                   void *closure);
    static natsStatus on_user_jwt(char **jwt, char **error_text, void *closure);

    Credentials::Kind kind_ = Credentials::Kind::none;
    std::string file_; // the seed file, or the .creds file with the JWT and the seed
    std::atomic<bool> unsendable_{false};
    std::atomic<unsigned> unsendable_count_{0};
};

// The user's JWT in a .creds file: the line after "-----BEGIN NATS USER JWT-----".
// Empty on success, else why; the file's content is never part of the text.
std::string read_user_jwt(const std::string &creds_file, std::string &jwt);

// natsConnection_Connect, tried again (a few times) while an attempt ended
// because its signature could not be sent. The first call also sets how the
// process's allocator treats the library's messages (challenge_signer.cpp).
natsStatus connect(natsConnection **connection, natsOptions *options, ChallengeSigner &signer);

} // namespace zem::nats_access
