// Retrieved files of one command that are made durable and put in place
// together. Each file's writeback starts when it completes; when the batch
// is flushed every file is synced, several at a time (by then its data is
// mostly written, and syncs that wait together share the file system's
// journal commits and cache flushes), then renamed from its
// partial name to its own, then each folder is synced once. A command that
// fetches a hundred small files pays a few syncs instead of two per file,
// and a name still never appears before its data is on disk.
#pragma once

#include "client/result.h"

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
    std::uint64_t bytes_ = 0;
};

} // namespace zem
