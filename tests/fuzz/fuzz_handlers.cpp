// Feeds arbitrary bytes to the request and acknowledgement handlers of a
// service running in the test host. The first byte picks the handler (bit
// 0x01: acknowledgement), whether host paths are allowed for this input
// (0x02) and now and then advances the clock (0x30, 0x40 a whole purge
// period); the rest is the message. With bit 0x08 the rest is instead a
// sequence of messages, each a selector byte, a two-byte big-endian length
// and the message, so that one input can reach a transfer with records of
// several kinds.
//
// The service runs in secure mode, confined to a scratch directory that is
// also its netdir_path and temporary directory, so no input can touch files
// outside it: host paths (when allowed) must lie in the secure directories,
// and links never lead out (zem_follow_symlinks stays off).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "frame/service_factory.h"
#include "service/dispatch.h"
#include "test_host.h"
#include "zem/host_api.h"

namespace {

struct Harness {
    Harness()
    {
        namespace fs = std::filesystem;
        const fs::path root = fs::temp_directory_path() / ("zem-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(root / "net");
        fs::create_directories(root / "dat");
        ::setenv("TMPDIR", root.c_str(), 1);
        host.set_attrib("netdir_path", (root / "net").string());
        host.set_attrib("qk_dat_dir", (root / "dat").string());
        host.set_attrib("zem_buffer_size", "64");
        host.set_attrib("zem_window_size", "4");
        host.set_attrib("zem_idle_timeout", "60");
        host.set_secure_mode(true);
        service_descriptor *descriptor = configure_zem_svc(host.handle(), host.api());
        if (descriptor->init() != 0) std::abort();
        host.post([this] { service = zem_service_create(); });
        if (!service) std::abort();
    }

    zem::test::TestHost host;
    CZemSvc *service = nullptr;
    bool host_paths_allowed = false;
};

// Hands one message to the handler its selector picks.
void deliver(Harness &harness, uint8_t selector, const uint8_t *data, size_t size)
{
    // The host keeps every value it handed out: set it only when it changes.
    const bool allow = (selector & 0x02) != 0;
    if (allow != harness.host_paths_allowed) {
        harness.host.set_attrib("zem_allow_local_paths", allow ? "1" : "0");
        harness.host_paths_allowed = allow;
    }
    if (selector & 1)
        handle_ack(harness.service, data, static_cast<int>(size));
    else
        handle_request(harness.service, data, static_cast<int>(size));
    if ((selector & 0x30) == 0x30) harness.host.advance(selector & 0x40 ? 60000 : 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness harness;
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    if (!(selector & 0x08)) {
        deliver(harness, selector, data, size);
    } else {
        while (size >= 3) {
            const uint8_t inner = data[0];
            const size_t length = std::min<size_t>((size_t(data[1]) << 8) | data[2], size - 3);
            deliver(harness, inner, data + 3, length);
            data += 3 + length;
            size -= 3 + length;
        }
    }
    // Keep what the host records bounded.
    harness.host.clear_sent();
    harness.host.clear_reports();
    return 0;
}
