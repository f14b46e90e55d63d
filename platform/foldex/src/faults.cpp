// Test switches: a sync of an extraction made to fail with a chosen errno,
// and the way extractions sync their files forced. Set and consulted from
// any thread.
#include "faults.h"

#include <atomic>

#include "foldex.h"

namespace {

// Syncs left before the failing one (0: none armed).
std::atomic<int> syncs_until_failure{0};
std::atomic<int> sync_errno{0};
std::atomic<int> sync_path{FOLDEX_SYNC_CHOSEN};

}  // namespace

namespace foldex {

std::optional<int> take_sync_failure() {
    int left = syncs_until_failure.load();
    while (left > 0) {
        if (syncs_until_failure.compare_exchange_weak(left, left - 1))
            return left == 1 ? std::optional<int>(sync_errno.load()) : std::nullopt;
    }
    return std::nullopt;
}

ForcedSyncPath forced_sync_path() {
    switch (sync_path.load()) {
    case FOLDEX_SYNC_EACH_FILE:
        return ForcedSyncPath::each_file;
    case FOLDEX_SYNC_FILE_SYSTEM:
        return ForcedSyncPath::file_system;
    default:
        return ForcedSyncPath::none;
    }
}

}  // namespace foldex

extern "C" {

void foldex_fail_sync(int nth, int error) {
    syncs_until_failure.store(0);
    sync_errno.store(error);
    syncs_until_failure.store(nth > 0 ? nth : 0);
}

void foldex_sync_path(int path) { sync_path.store(path); }

void foldex_clear_faults(void) {
    syncs_until_failure.store(0);
    sync_path.store(FOLDEX_SYNC_CHOSEN);
}

}  // extern "C"
