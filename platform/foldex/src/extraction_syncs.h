// The system calls with which an extraction syncs its batches of files
// (zem/sync_batch.h), with the failures and the choice of syncs that the
// test switches (foldex.h) put in them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zem/sync_batch.h"

namespace foldex {

class ExtractionSyncs : public zem::SyncCalls {
public:
    // A file joins the batch: when the test switch names its sync, the
    // file's own sync fails, and so does the sync of its file system, as a
    // write error of the file makes both fail.
    void joined(int fd);
    // The batch was synced: its files' failures are forgotten.
    void synced() { failing_.clear(); }

    int sync_file(int fd) override;
    int sync_file_system(int fd) override;
    std::uint64_t system_dirty() override;

private:
    // The files whose syncs fail, with the errno; only read while a batch
    // is synced, from several threads.
    std::vector<std::pair<int, int>> failing_;
};

}  // namespace foldex
