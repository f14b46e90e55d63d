/*
 * Holds finished partial files until flush syncs them together, closes and renames each, then
 * syncs each parent folder once; the destructor flushes whatever still waits.
 */
#include "client/commit_batch.h"

#include "client/causes.h"
#include "client/local_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zem {

CommitBatch::~CommitBatch() { flush(); }

// Both lists grow at the same position, so flush can read each file's sync error by its index in
// waiting_.
void CommitBatch::add(int fd, std::string partial, std::string path, std::uint64_t size) {
    syncs_.add(fd, size);
    waiting_.push_back({fd, std::move(partial), std::move(path)});
}

bool CommitBatch::holds(const std::string &path) const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting &w) { return w.path == path; });
}

bool CommitBatch::full() const { return syncs_.full(); }

Result CommitBatch::flush() {
    Result result;
    std::vector<std::string> folders;
    const std::vector<int> errors = syncs_.sync();
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        Waiting &w = waiting_[i];
        Result r;
        if (errors[i] != 0) r = local_failure(errors[i], "cannot write " + shown(w.partial), false);
        // Each descriptor is closed even after a failed sync; the rename follows only when the
        // sync and the close both succeeded.
        if (::close(w.fd) != 0 && r) r = local_failure(errno, "cannot write " + shown(w.partial), false);
        if (r && ::rename(w.partial.c_str(), w.path.c_str()) != 0)
            r = local_failure(errno, "cannot rename " + shown(w.partial) + " to " + shown(w.path), false);
        if (!r) {
            r.message += "; the whole file is in " + shown(w.partial);
            // The first failure becomes the result, and later ones are appended to its message.
            if (result) result = r;
            else result.message += "; " + r.message;
            continue;
        }
        const std::string folder = parent_of(w.path);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    waiting_.clear();
    // Only folders whose files were renamed are synced, and each only once.
    for (const std::string &folder : folders) sync_directory(folder);
    return result;
}

} // namespace zem
