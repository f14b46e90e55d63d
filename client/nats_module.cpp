// The entry points of libzem_nats.so (client/nats_module.h).
#include "client/nats_module.h"

#include "client/nats_transport.h"

#include <nats/nats.h>

// The options are resolved before anything is tried: on a usage error it returns with the
// transport left null and the status untouched.
extern "C" __attribute__((visibility("default"))) void zem_nats_open_v1(const std::string &url,
                                                                       const zem::NatsOptions &options,
                                                                       std::chrono::milliseconds timeout,
                                                                       zem::NatsOpening &out) {
    zem::NatsConnection connection;
    out.usage_error = zem::resolve_nats_options(url, options, connection);
    if (!out.usage_error.empty()) return;
    out.transport = zem::NatsTransport::connect(connection, timeout, out.status);
}

// Releases the NATS library's process-wide state, which comes after the last transport is gone.
extern "C" __attribute__((visibility("default"))) void zem_nats_shutdown_v1() { nats_Close(); }
