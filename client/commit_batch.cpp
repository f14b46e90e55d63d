#include "client/commit_batch.h"

#include "client/causes.h"
#include "client/local_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace zem {
namespace {

// A batch holds at most this many files or bytes before it is flushed: the
// open descriptors and what a crash can catch unsynced stay small.
constexpr std::size_t kMaxFiles = 64;
constexpr std::uint64_t kMaxBytes = 64ull << 20;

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
    for (Waiting &w : waiting_) {
        Result r;
        if (::fsync(w.fd) != 0) r = local_failure(errno, "cannot write " + shown(w.partial), false);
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
