// Throw-away NATS identities for tests: NKey users, and an operator with
// one account whose users sign in with .creds files (decentralised
// authentication with JWTs). Keys are made fresh from random bytes.
#pragma once

#include "nats_access/nkey.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zem::test_support {

struct NKeyPair {
    std::string seed;       // "S..." text
    std::string public_key; // "U...", "A..." or "O..." text
};

// A new key of `role`. Throws std::runtime_error when no random bytes can be had.
NKeyPair make_nkey(nats_access::KeyRole role);

// Subjects a user may publish and subscribe to; empty lists allow all.
struct UserPermissions {
    std::vector<std::string> publish;
    std::vector<std::string> subscribe;
};

// An operator and one account, both signed JWTs, and users of the account.
class NatsOperator {
public:
    NatsOperator();

    // Lines of a nats-server configuration that trusts the operator and
    // knows the account (a memory resolver); `dir` receives the operator's
    // JWT.
    std::string server_config(const std::filesystem::path &dir) const;

    // Writes a .creds file for a new user of the account; its seed in `seed`.
    std::filesystem::path write_user_creds(const std::filesystem::path &file, const std::string &name,
                                           const UserPermissions &permissions, std::string *seed = nullptr) const;

private:
    NKeyPair operator_key_;
    NKeyPair account_key_;
    std::string operator_jwt_;
    std::string account_jwt_;
};

} // namespace zem::test_support
