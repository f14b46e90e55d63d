// The ways a NATS server knows a client, as zem and zem-host take them. One
// kind per connection: the server accepts one, and a mix would leave it
// unclear which the user meant.
#pragma once

#include <string>

namespace zem::nats_access {

struct Credentials {
    enum class Kind { none, user_password, token, nkey, creds };
    Kind kind = Kind::none;
    std::string user;       // user_password
    std::string password;   // user_password
    std::string token;      // token
    std::string nkey_file;  // nkey: the file with the user's seed
    std::string creds_file; // creds: a .creds file (the user's JWT and seed)

    // "user and password", "token", "NKey" or ".creds file", for messages.
    static const char *describe(Kind kind);
};

} // namespace zem::nats_access
