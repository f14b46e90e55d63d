#include "diskops/tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "corvel_io.h"

void TreeRemoval::ListingCloser::operator()(DIR *listing) const
{
    corvel::io().closedir(listing);
}

TreeRemoval::Folder::~Folder()
{
    if (fd >= 0) corvel::io().close(fd);
}

TreeRemoval::TreeRemoval(int parent_fd, std::string name) : parent_fd_(parent_fd), name_(std::move(name)) {}

TreeRemoval::~TreeRemoval()
{
    // The folders below close before the one that holds them.
    while (!folders_.empty()) folders_.pop_back();
    if (parent_fd_ >= 0) corvel::io().close(parent_fd_);
}

bool TreeRemoval::run(int steps)
{
    for (; steps > 0 && !ended_; --steps) {
        if (!looked_) {
            look_at_tree();
            continue;
        }
        if (folders_.empty()) {
            end(failure_ ? OS_STATUS_IO_ERROR : OS_STATUS_SUCCESS);
            break;
        }
        Folder &folder = *folders_.back();
        if (!folder.listed) list_step(folder);
        else if (folder.next < folder.names.size()) remove_entry(folder.fd, folder.names[folder.next++]);
        else remove_folder();
    }
    if (looked_ && folders_.empty() && !ended_) end(failure_ ? OS_STATUS_IO_ERROR : OS_STATUS_SUCCESS);
    return ended_;
}

void TreeRemoval::look_at_tree()
{
    looked_ = true;
    // The served directory itself ("."), and a name that is not one
    // component, are never removed.
    const std::string_view text(name_);
    if (text.empty()) {
        failure_ = ENOENT;
        end(OS_STATUS_NOT_FOUND);
        return;
    }
    if (text == "." || text == ".." || text.find('/') != std::string_view::npos) {
        failure_ = EINVAL;
        end(OS_STATUS_IO_ERROR);
        return;
    }
    struct stat status;
    if (corvel::io().fstatat(parent_fd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        failure_ = errno;
        end(os_status_from_errno(failure_));
        return;
    }
    remove_entry(parent_fd_, name_);
}

void TreeRemoval::list_step(Folder &folder)
{
    if (!folder.listing) {
        // Listed through a descriptor of its own, so that the folder's
        // stays for removing its entries.
        const int listing_fd = corvel::io().dup(folder.fd);
        DIR *listing = listing_fd >= 0 ? corvel::io().fdopendir(listing_fd) : nullptr;
        if (!listing) {
            fail(errno);
            if (listing_fd >= 0) corvel::io().close(listing_fd);
            // Nothing of it can be removed: the folder itself is still tried.
            folder.listed = true;
            return;
        }
        folder.listing.reset(listing);
        return;
    }
    errno = 0;
    const dirent *entry = corvel::io().readdir(folder.listing.get());
    if (!entry) {
        // A listing that fails midway still removes the names it gave.
        if (errno) fail(errno);
        folder.listing.reset();
        folder.listed = true;
        return;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") folder.names.emplace_back(name);
}

void TreeRemoval::remove_entry(int parent_fd, const std::string &name)
{
    struct stat status;
    if (corvel::io().fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail(errno);
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        if (corvel::io().unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
        return;
    }
    // Made before the folder is opened, so that its descriptor is owned at once.
    auto below = std::make_unique<Folder>(name);
    below->fd = corvel::io().openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (below->fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // Replaced by a link or a file since it was looked at: that goes.
            if (corvel::io().unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
        } else if (errno != ENOENT) {
            fail(errno);
        }
        return;
    }
    folders_.push_back(std::move(below));
}

int TreeRemoval::parent_of_last() const
{
    return folders_.size() > 1 ? folders_[folders_.size() - 2]->fd : parent_fd_;
}

void TreeRemoval::remove_folder()
{
    const int parent_fd = parent_of_last();
    const std::string name = std::move(folders_.back()->name);
    // Closed before it is removed.
    folders_.pop_back();
    if (corvel::io().unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
}

void TreeRemoval::fail(int error)
{
    // The first failure is the answer; the walk goes on past it.
    if (!failure_) failure_ = error;
}

void TreeRemoval::end(os_status status)
{
    ended_ = true;
    if (status == OS_STATUS_IO_ERROR && failure_) {
        // A failure after the tree was found is never "not found".
        status = failure_ == ENOENT || failure_ == ENOTDIR ? OS_STATUS_IO_ERROR : os_status_from_errno(failure_);
    }
    status_ = status;
    // Every descriptor goes as soon as the answer is known.
    folders_.clear();
    if (parent_fd_ >= 0) corvel::io().close(parent_fd_);
    parent_fd_ = -1;
}
