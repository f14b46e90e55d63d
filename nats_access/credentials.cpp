/*
 * Maps each credential kind to the short phrase messages use; a value outside the enumeration
 * falls back to "credentials".
 */
#include "nats_access/credentials.h"

namespace zem::nats_access {

const char *Credentials::describe(Kind kind) {
    switch (kind) {
    case Kind::none: return "no credentials";
    case Kind::user_password: return "user and password";
    case Kind::token: return "token";
    case Kind::nkey: return "NKey";
    case Kind::creds: return ".creds file";
    }
    return "credentials";
}

} // namespace zem::nats_access
