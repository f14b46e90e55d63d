#include "zem/sync_batch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace zem {
namespace {

// Files synced on their own are synced this many at a time: a file system
// commits the syncs that wait together in one journal commit and one cache
// flush, where syncs one after another each wait for a flush of their own.
constexpr std::size_t kSyncThreads = 8;

// Dirty data others may have before one sync of the whole file system
// would wait for theirs too: then each file is synced instead. The system
// tells only its total, so the bound holds for all file systems together.
constexpr std::uint64_t kForeignDirtyMax = 16ull << 20;

// Local file systems whose syncfs makes every file's data and metadata
// durable with one journal commit, and reports the writeback errors of
// every file written since the descriptor was opened (Linux 5.8 and later;
// before, syncfs reported none). On others (network, FUSE) each file is
// synced, which is what their servers see.
bool whole_sync_reports_errors() {
    static const bool recent = [] {
        struct utsname u {};
        int major = 0, minor = 0;
        return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
               (major > 5 || (major == 5 && minor >= 8));
    }();
    return recent;
}

bool whole_sync_serves(const struct statfs &fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return whole_sync_reports_errors();
    default:
        return false;
    }
}

// Each file's own sync, several at a time; the errno of each (0: synced).
std::vector<int> sync_each(SyncCalls &calls, const std::vector<int> &fds) {
    std::vector<int> errors(fds.size(), 0);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < fds.size();)
            errors[i] = calls.sync_file(fds[i]);
    };
    const std::size_t wanted = fds.size() > 1 ? std::min(kSyncThreads, fds.size()) - 1 : 0;
    std::vector<std::thread> helpers;
    helpers.reserve(wanted);
    // The helpers take no signals: an interrupt is the calling thread's.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    for (std::size_t t = 0; t < wanted; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception &) {
            break; // no thread to spare: this one syncs the rest
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    work();
    for (std::thread &helper : helpers) helper.join();
    return errors;
}

SyncCalls &system_calls() {
    static SyncCalls calls;
    return calls;
}

} // namespace

int SyncCalls::sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int SyncCalls::sync_file_system(int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }

std::uint64_t SyncCalls::system_dirty() {
    std::FILE *meminfo = std::fopen("/proc/meminfo", "re");
    if (meminfo == nullptr) return UINT64_MAX;
    std::uint64_t total = 0;
    char line[128];
    while (std::fgets(line, sizeof line, meminfo) != nullptr) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "Dirty: %llu kB", &kib) == 1 || std::sscanf(line, "Writeback: %llu kB", &kib) == 1)
            total += kib << 10;
    }
    std::fclose(meminfo);
    return total;
}

void SyncBatch::add(int fd, std::uint64_t size) {
    struct statfs fs {};
    const bool whole = ::fstatfs(fd, &fs) == 0 && whole_sync_serves(fs);
    if (fds_.empty()) {
        one_file_system_ = whole;
        file_system_ = fs.f_fsid;
        // tmpfs writes nothing back: its sync never waits for others' data.
        in_memory_ = static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC;
    } else if (!whole || std::memcmp(&fs.f_fsid, &file_system_, sizeof file_system_) != 0) {
        one_file_system_ = false;
    }
    // A file that may be synced alone starts its writeback now, while the
    // next file travels; one sync of the whole file system writes them all
    // out together, which costs less than starting each.
    if (!whole) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    fds_.push_back(fd);
    // Each file holds at least a page of dirty data.
    bytes_ += std::max<std::uint64_t>(size, 4096);
}

std::vector<int> SyncBatch::sync(SyncCalls &calls) {
    std::vector<int> fds;
    fds.swap(fds_);
    const std::uint64_t own = bytes_;
    bytes_ = 0;
    // One sync of the file system when the batch is alone on it and others
    // have little waiting there; when it fails, each file's own sync tells
    // which of them it was.
    const bool whole = one_file_system_ && !fds.empty() &&
                       (in_memory_ || calls.system_dirty() <= own + kForeignDirtyMax) &&
                       calls.sync_file_system(fds.front()) == 0;
    one_file_system_ = false;
    return whole ? std::vector<int>(fds.size(), 0) : sync_each(calls, fds);
}

std::vector<int> SyncBatch::sync() { return sync(system_calls()); }

} // namespace zem
