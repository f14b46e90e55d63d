#include "extraction_syncs.h"

#include <cerrno>

#include "corvel_io.h"
#include "faults.h"

namespace foldex {

void ExtractionSyncs::joined(int fd) {
    if (const std::optional<int> error = take_sync_failure())
        failing_.emplace_back(fd, *error);
}

int ExtractionSyncs::sync_file(int fd) {
    for (const auto &[failing, error] : failing_) {
        if (failing == fd)
            return error;
    }
    return corvel::io().fsync(fd) == 0 ? 0 : errno;
}

// A test that wants each file synced on its own has the file system's
// sync fail unmade: the batch then syncs each file, as after a failure.
int ExtractionSyncs::sync_file_system(int fd) {
    if (!failing_.empty())
        return failing_.front().second;
    if (forced_sync_path() == ForcedSyncPath::each_file)
        return EAGAIN;
    return corvel::io().syncfs(fd) == 0 ? 0 : errno;
}

// The batch tries the file system's sync only when little else is dirty;
// a test that forces either way has it tried whatever else is.
std::uint64_t ExtractionSyncs::system_dirty() {
    return forced_sync_path() == ForcedSyncPath::none ? SyncCalls::system_dirty() : 0;
}

}  // namespace foldex
