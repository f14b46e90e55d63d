// Retrieved files of one command that are made durable and put in place
// together. When the batch is flushed its files are synced: with one sync
// of their file system when they share a local one that has little else
// to write, else each file, several at a time (each file's writeback
// started when it completed, and syncs that wait together share the file
// system's journal commits and cache flushes). Then each is renamed from
// its partial name to its own, then each folder is synced once. A command that
// fetches a hundred small files pays a few syncs instead of two per file,
// and a name still never appears before its data is on disk.
#pragma once

#include "client/result.h"

#include <sys/statfs.h>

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
    // Whether every waiting file is on one file system whose single sync
    // serves for all of them, and which one.
    bool one_file_system_ = false;
    fsid_t file_system_{};
};

} // namespace zem
