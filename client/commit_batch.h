// Retrieved files of one command that are made durable and put in place
// together. When the batch is flushed its files are synced as a SyncBatch
// syncs them (zem/sync_batch.h: one sync of their file system when that
// serves, else each file, several at a time). Then each is renamed from
// its partial name to its own, then each folder is synced once. A command that
// fetches a hundred small files pays a few syncs instead of two per file,
// and a name still never appears before its data is on disk.
#pragma once

#include "client/result.h"
#include "zem/sync_batch.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zem {

class CommitBatch {
public:
    CommitBatch() = default;
    // What is still waiting is synced and put in place.
    ~CommitBatch();
    CommitBatch(const CommitBatch &) = delete;
    CommitBatch &operator=(const CommitBatch &) = delete;

    // Takes the open, complete partial file of `path`.
    void add(int fd, std::string partial, std::string path, std::uint64_t size);
    // Whether `path` waits here (a second retrieve into it flushes first).
    bool holds(const std::string &path) const;
    // Whether enough waits that it should be flushed now.
    bool full() const;
    // Syncs and renames what waits; the error names every file that could
    // not be put in place (each stays whole in its partial file).
    Result flush();

private:
    struct Waiting {
        int fd;
        std::string partial;
        std::string path;
    };
    std::vector<Waiting> waiting_;
    SyncBatch syncs_;
};

} // namespace zem
