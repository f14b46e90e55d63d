// Files that are made durable together before they take their names. When
// they all lie on one local file system whose single sync serves for all of
// them, and the system has little else to write (or the file system keeps
// its files in memory), one sync of the file system makes them durable; otherwise each file's writeback is started as
// it joins, and the files are synced on their own, several at a time, so
// that syncs waiting together share the file system's journal commits and
// cache flushes. The requester's retrieved files and the tree extraction's
// files are both made durable this way.
#pragma once

#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem {

// The system calls a SyncBatch makes, so that tests can put failures in
// their place. The batch calls sync_file from several threads at once.
class SyncCalls {
public:
    virtual ~SyncCalls() = default;
    // fsync(fd): 0, or the errno of the failure.
    virtual int sync_file(int fd);
    // syncfs(fd): 0, or the errno of the failure.
    virtual int sync_file_system(int fd);
    // The dirty and writeback data of the whole system, in bytes.
    virtual std::uint64_t system_dirty();
};

class SyncBatch {
public:
    // A batch holds at most this many files or bytes before it should be
    // synced: the open descriptors and what a crash can catch unsynced
    // stay small.
    static constexpr std::size_t kMaxFiles = 64;
    static constexpr std::uint64_t kMaxBytes = 64ull << 20;

    // Takes the descriptor of a complete file of `size` bytes, borrowed:
    // it must stay open until sync() returns.
    void add(int fd, std::uint64_t size);
    bool empty() const { return fds_.empty(); }
    // Whether enough waits that it should be synced now.
    bool full() const { return fds_.size() >= kMaxFiles || bytes_ >= kMaxBytes; }
    // Syncs every file added and empties the batch. The errno of each
    // file's sync, in the order they were added; 0 means that the file's
    // data and metadata are durable. When the sync of the file system
    // fails, each file is synced on its own to tell which of them failed.
    std::vector<int> sync(SyncCalls &calls);
    std::vector<int> sync();

private:
    std::vector<int> fds_;
    std::uint64_t bytes_ = 0;
    // Whether every file is on one file system whose single sync serves
    // for all of them, which one, and whether it keeps its files in memory.
    bool one_file_system_ = false;
    fsid_t file_system_{};
    bool in_memory_ = false;
};

} // namespace zem
