/*
 * Loads the NATS module on first use and keeps it for the life of the process. A failed load is
 * stored as an error text, so each later open reports the same failure without trying again.
 * Otherwise the open goes straight to the module's entry point. Shutdown goes through the module
 * only after an open has found it loaded.
 */
#include "client/nats_loader.h"

#include "client/loadable.h"

namespace zem {
namespace {

struct Module {
    void *handle = nullptr;
    zem_nats_open_fn open = nullptr;
    zem_nats_shutdown_fn shutdown = nullptr;
    std::string error;
};

// Loaded once and kept: the transports it makes run its code until the end.
Module &module() {
    static Module loaded = [] {
        Module m;
        std::string why;
        m.handle = load_library(ZEM_BUILD_NATS_MODULE, ZEM_NATS_MODULE, why);
        if (m.handle == nullptr) {
            m.error = "zem's NATS support cannot be loaded: " + why;
            return m;
        }
        m.open = reinterpret_cast<zem_nats_open_fn>(library_symbol(m.handle, kZemNatsOpen));
        m.shutdown = reinterpret_cast<zem_nats_shutdown_fn>(library_symbol(m.handle, kZemNatsShutdown));
        if (m.open == nullptr || m.shutdown == nullptr)
            m.error = "zem's NATS support is not of this zem";
        return m;
    }();
    return loaded;
}

// Set only after a successful load, so closing never loads the module just to shut it down.
bool loaded = false;

} // namespace

void open_nats_transport(const std::string &url, const NatsOptions &options, std::chrono::milliseconds timeout,
                         NatsOpening &out) {
    Module &m = module();
    if (!m.error.empty()) {
        out.status = TransportStatus::failure(m.error);
        return;
    }
    loaded = true;
    m.open(url, options, timeout, out);
}

void close_nats_library() {
    if (loaded) module().shutdown();
}

} // namespace zem
