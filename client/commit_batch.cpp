#include "client/commit_batch.h"

#include "client/causes.h"
#include "client/local_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

namespace zem {
namespace {

// A batch holds at most this many files or bytes before it is flushed: the
// open descriptors and what a crash can catch unsynced stay small.
constexpr std::size_t kMaxFiles = 64;
constexpr std::uint64_t kMaxBytes = 64ull << 20;
// Syncs of one batch run this many at a time: a file system commits the
// syncs that wait together in one journal commit and one cache flush,
// where syncs one after another each wait for a flush of their own.
constexpr std::size_t kSyncThreads = 8;

// fsync of every descriptor, several at a time; the errno of each (0: synced).
std::vector<int> sync_all(const std::vector<int> &fds) {
    std::vector<int> errors(fds.size(), 0);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < fds.size();)
            if (::fsync(fds[i]) != 0) errors[i] = errno;
    };
    const std::size_t wanted = fds.size() > 1 ? std::min(kSyncThreads, fds.size()) - 1 : 0;
    std::vector<std::thread> helpers;
    helpers.reserve(wanted);
    // The helpers take no signals: an interrupt is the main thread's to see.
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

} // namespace

CommitBatch::~CommitBatch() { flush(); }

void CommitBatch::add(int fd, std::string partial, std::string path, std::uint64_t size) {
    // Writeback starts now, while the next file travels.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    waiting_.push_back({fd, std::move(partial), std::move(path)});
    bytes_ += size;
}

bool CommitBatch::holds(const std::string &path) const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting &w) { return w.path == path; });
}

bool CommitBatch::full() const { return waiting_.size() >= kMaxFiles || bytes_ >= kMaxBytes; }

Result CommitBatch::flush() {
    Result result;
    std::vector<std::string> folders;
    std::vector<int> fds;
    for (const Waiting &w : waiting_) fds.push_back(w.fd);
    const std::vector<int> errors = sync_all(fds);
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        Waiting &w = waiting_[i];
        Result r;
        if (errors[i] != 0) r = local_failure(errors[i], "cannot write " + shown(w.partial), false);
        if (::close(w.fd) != 0 && r) r = local_failure(errno, "cannot write " + shown(w.partial), false);
        if (r && ::rename(w.partial.c_str(), w.path.c_str()) != 0)
            r = local_failure(errno, "cannot rename " + shown(w.partial) + " to " + shown(w.path), false);
        if (!r) {
            r.message += "; the whole file is in " + shown(w.partial);
            if (result) result = r;
            else result.message += "; " + r.message;
            continue;
        }
        const std::string folder = parent_of(w.path);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    waiting_.clear();
    bytes_ = 0;
    for (const std::string &folder : folders) sync_directory(folder);
    return result;
}

} // namespace zem
