// Loads zem's NATS support (client/nats_module.h) the first time a nats://
// or tls:// URL needs it.
#pragma once

#include "client/nats_module.h"

namespace zem {

// Resolves and connects through the module; a module that cannot be loaded
// is a failure with the reason in `out.status`.
void open_nats_transport(const std::string &url, const NatsOptions &options, std::chrono::milliseconds timeout,
                         NatsOpening &out);

// Lets the NATS library free what it keeps, when it was loaded; once, after
// the last transport is gone.
void close_nats_library();

} // namespace zem
