// The host's NATS settings turned into how it connects: the URL list
// parsed, the password and token files read, one kind of credentials.
#pragma once

#include "host_options.h"

#include <string>

namespace zem::host {

// Fills options.connection; empty on success, else what is wrong (never
// holding a credential). Logs a warning for a credential file that its
// group or others may read, and for an unverified server certificate.
std::string resolve_nats_settings(NatsOptions &options);

} // namespace zem::host
