// The removal of a tree, in slices: each call runs a bounded number of
// steps, so that a large tree never holds the service thread for long. It
// removes as a whole removal always has: folders are opened from their
// parent with O_NOFOLLOW, so a link met anywhere (or swapped in meanwhile)
// goes as a link and is never followed; entries gone meanwhile are not
// failures; the walk goes on past a failure and ends with the first one.
// The removal keeps its descriptors (the tree's parent, one per folder on
// the way down) until it ends or is destroyed.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "corvel.h"

class TreeRemoval {
public:
    // parent_fd: the folder holding the tree, open, which the removal then
    // owns; name: the tree's one component in it.
    TreeRemoval(int parent_fd, std::string name);
    ~TreeRemoval();
    TreeRemoval(const TreeRemoval &) = delete;
    TreeRemoval &operator=(const TreeRemoval &) = delete;

    // Runs at most `steps` steps (the tree looked at, a name read, an entry
    // removed, a folder removed once empty): true once the removal has ended.
    bool run(int steps);
    // Once ended: OS_STATUS_SUCCESS, OS_STATUS_NOT_FOUND when the tree was
    // not there, or the status of the first failure (its errno in failure()).
    os_status status() const { return status_; }
    int failure() const { return failure_; }

private:
    struct ListingCloser {
        void operator()(DIR *listing) const;
    };
    // One folder on the way down: its names are all read before any is removed.
    struct Folder {
        explicit Folder(std::string entry) : name(std::move(entry)) {}
        ~Folder();
        Folder(const Folder &) = delete;
        Folder &operator=(const Folder &) = delete;
        int fd = -1;      // closed with the folder
        std::string name; // in its parent
        std::unique_ptr<DIR, ListingCloser> listing; // while its names are read
        bool listed = false;
        std::vector<std::string> names;
        size_t next = 0;
    };

    // The tree itself: refused when its name is not one component, not
    // found when it is not there.
    void look_at_tree();
    void list_step(Folder &folder);
    // Removes name in the folder open at parent_fd: a file or a link at
    // once, a folder once what it holds is removed.
    void remove_entry(int parent_fd, const std::string &name);
    // The last folder on the way down, now empty, closed and removed.
    void remove_folder();
    int parent_of_last() const;
    void fail(int error);
    void end(os_status status);

    int parent_fd_ = -1; // closed with the removal
    std::string name_;
    bool looked_ = false;
    bool ended_ = false;
    std::vector<std::unique_ptr<Folder>> folders_;
    int failure_ = 0;
    os_status status_ = OS_STATUS_SUCCESS;
};
