#include "extraction_syncs.h"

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
    return SyncCalls::sync_file(fd);
}

int ExtractionSyncs::sync_file_system(int fd) {
    if (!failing_.empty())
        return failing_.front().second;
    return SyncCalls::sync_file_system(fd);
}

// The batch's choice between one sync of the file system and each file's
// own depends on what else is dirty; a test can make it either way.
std::uint64_t ExtractionSyncs::system_dirty() {
    switch (forced_sync_path()) {
    case ForcedSyncPath::each_file:
        return UINT64_MAX;
    case ForcedSyncPath::file_system:
        return 0;
    case ForcedSyncPath::none:
        break;
    }
    return SyncCalls::system_dirty();
}

}  // namespace foldex
