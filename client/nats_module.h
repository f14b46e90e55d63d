// The boundary of zem's NATS support, which lives in a module of its own
// (libzem_nats.so) so that a requester on the TCP transport never loads
// libnats and OpenSSL: they cost a new zem process about half its start-up.
// The module is built with the same compiler and library from the same
// sources as zem, so C++ objects cross this boundary as they are; only the
// entry points are C names, looked up with dlsym.
#pragma once

#include "client/nats_options.h"
#include "client/transport.h"

#include <chrono>
#include <memory>
#include <string>

namespace zem {

struct NatsOpening {
    std::unique_ptr<Transport> transport; // null on failure
    std::string usage_error;              // the settings cannot be used (nothing was tried)
    TransportStatus status;               // why the connection failed otherwise
};

} // namespace zem

extern "C" {
// Resolves the URL and the options (client/nats_options.h) and connects.
using zem_nats_open_fn = void (*)(const std::string &url, const zem::NatsOptions &options,
                                  std::chrono::milliseconds timeout, zem::NatsOpening &out);
// Frees what the NATS library keeps for the process; called once, last.
using zem_nats_shutdown_fn = void (*)();
}

// The names of the entry points in the module.
inline constexpr const char *kZemNatsOpen = "zem_nats_open_v1";
inline constexpr const char *kZemNatsShutdown = "zem_nats_shutdown_v1";
