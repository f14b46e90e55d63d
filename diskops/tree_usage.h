// The walk that sums a tree's file sizes, in slices: each call runs a
// bounded number of steps, so that a large tree never holds the service
// thread for long. The walk keeps its descriptors (one per folder on the
// way down, and the listing being read) until it ends or is destroyed.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvel.h"
#include "frame/confined_path.h"

// Failures a walk passes over: an entry gone since it was listed, or one
// it may not read. Any other failure would make the sum a wrong answer.
bool usage_passes_over(int error);

// Sum of the sizes of all files in the tree below a directory: folders are
// opened from their parent with O_NOFOLLOW; a link counts as the regular
// file it names when that lies beneath the served directory (anywhere with
// zem_follow_symlinks); links to folders are not walked; nothing is opened
// but folders. Entries gone or unreadable add nothing; any other failure
// ends the walk with OS_SIZE_UNKNOWN and its errno (an unreadable top
// folder too, with EACCES or EPERM).
class TreeUsage {
public:
    // root_fd: the tree's folder, open, which the walk then owns; where: its path.
    TreeUsage(int root_fd, const ConfinedPath &where);
    ~TreeUsage();
    TreeUsage(const TreeUsage &) = delete;
    TreeUsage &operator=(const TreeUsage &) = delete;

    // Runs at most `steps` steps (a listing opened, a name read, an entry
    // measured): true once the walk has ended.
    bool run(int steps);
    bool ended() const { return ended_; }
    // Once ended: the sum, or OS_SIZE_UNKNOWN with the errno in failure().
    uint64_t size() const { return failure_ ? OS_SIZE_UNKNOWN : sum_; }
    int failure() const { return failure_; }

private:
    struct ListingCloser {
        void operator()(DIR *listing) const;
    };
    // One folder on the way down: its names are all read before any is measured.
    struct Folder {
        explicit Folder(ConfinedPath path) : where(std::move(path)) {}
        ~Folder();
        Folder(const Folder &) = delete;
        Folder &operator=(const Folder &) = delete;
        int fd = -1; // closed with the folder
        ConfinedPath where;
        std::unique_ptr<DIR, ListingCloser> listing; // while its names are read
        bool listed = false;
        std::vector<std::string> names;
        size_t next = 0;
    };

    void list_step(Folder &folder);
    void measure_step(Folder &folder);
    // A folder that could not be listed whole: the top one fails the walk,
    // one below is passed over unless the failure is another one.
    void listing_failed(int error);
    void fail(int error);

    std::vector<std::unique_ptr<Folder>> folders_;
    uint64_t sum_ = 0;
    int failure_ = 0;
    bool ended_ = false;
};
