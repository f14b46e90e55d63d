#include "client/nats_loader.h"

#include "zem/build_tree.h"

#include <dlfcn.h>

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
        const char *path = running_beneath(ZEM_BUILD_TREE) ? ZEM_BUILD_NATS_MODULE : ZEM_NATS_MODULE;
        m.handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (m.handle == nullptr) {
            const char *why = ::dlerror();
            m.error = std::string("zem's NATS support cannot be loaded: ") + (why ? why : path);
            return m;
        }
        m.open = reinterpret_cast<zem_nats_open_fn>(::dlsym(m.handle, kZemNatsOpen));
        m.shutdown = reinterpret_cast<zem_nats_shutdown_fn>(::dlsym(m.handle, kZemNatsShutdown));
        if (m.open == nullptr || m.shutdown == nullptr)
            m.error = std::string("zem's NATS support in ") + path + " is not of this zem";
        return m;
    }();
    return loaded;
}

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
