/*
 * Reads the NATS variables of the environment into a NatsEnvironment and tells whether any NATS
 * option was set on the command line. The environment never counts toward the latter.
 */
#include "client/nats_options.h"

#include <cstdlib>

namespace zem {
namespace {

std::string variable(const char *name) {
    const char *value = std::getenv(name);
    // An unset variable and one set to the empty string both come back empty, and an empty field
    // is treated as absent.
    return value ? value : "";
}

} // namespace

NatsEnvironment NatsEnvironment::read() {
    NatsEnvironment env;
    env.user = variable("NATS_USER");
    env.password = variable("NATS_PASSWORD");
    env.token = variable("NATS_TOKEN");
    env.creds = variable("NATS_CREDS");
    env.nkey = variable("NATS_NKEY");
    env.ca = variable("NATS_CA");
    env.cert = variable("NATS_CERT");
    env.key = variable("NATS_KEY");
    env.inbox_prefix = variable("NATS_INBOX_PREFIX");
    return env;
}

bool NatsOptions::given() const {
    return tls || !tls_ca_file.empty() || !tls_cert_file.empty() || !tls_key_file.empty() || tls_insecure ||
           !creds_file.empty() || !nkey_file.empty() || !user.empty() || !password_file.empty() ||
           !token_file.empty() || !inbox_prefix.empty();
}

} // namespace zem
