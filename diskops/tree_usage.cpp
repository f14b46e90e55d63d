#include "diskops/tree_usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "corvel_io.h"

bool usage_passes_over(int error)
{
    return error == ENOENT || error == EACCES || error == EPERM;
}

void TreeUsage::ListingCloser::operator()(DIR *listing) const
{
    corvel::io().closedir(listing);
}

TreeUsage::Folder::~Folder()
{
    if (fd >= 0) corvel::io().close(fd);
}

TreeUsage::TreeUsage(int root_fd, const ConfinedPath &where)
{
    // The descriptor is the walk's from here on, an allocation that throws included.
    ScopedFd root(root_fd);
    folders_.reserve(16);
    auto top = std::make_unique<Folder>(where);
    top->fd = root.release();
    folders_.push_back(std::move(top));
}

TreeUsage::~TreeUsage() = default;

// The size a link contributes: that of the regular file it names, resolved
// as any request path is; 0 for anything else.
static uint64_t linked_file_size(const ConfinedPath &link)
{
    const ScopedFd target(link.open(O_PATH));
    struct stat status;
    if (target.get() < 0 || corvel::io().fstat(target.get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return static_cast<uint64_t>(status.st_size);
}

bool TreeUsage::run(int steps)
{
    for (; steps > 0 && !ended_; --steps) {
        if (folders_.empty()) {
            ended_ = true;
            break;
        }
        Folder &folder = *folders_.back();
        if (!folder.listed) list_step(folder);
        else if (folder.next < folder.names.size()) measure_step(folder);
        else folders_.pop_back();
    }
    if (folders_.empty()) ended_ = true;
    return ended_;
}

void TreeUsage::list_step(Folder &folder)
{
    if (!folder.listing) {
        // Listed through a descriptor of its own, so that the folder's stays
        // for opening its entries.
        const int listing_fd = corvel::io().openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        DIR *listing = listing_fd >= 0 ? corvel::io().fdopendir(listing_fd) : nullptr;
        if (!listing) {
            const int error = errno;
            if (listing_fd >= 0) corvel::io().close(listing_fd);
            listing_failed(error);
            return;
        }
        folder.listing.reset(listing);
        return;
    }
    errno = 0;
    const dirent *entry = corvel::io().readdir(folder.listing.get());
    if (!entry) {
        const int error = errno;
        folder.listing.reset();
        if (error) listing_failed(error);
        else folder.listed = true;
        return;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        folder.names.emplace_back(entry->d_name);
}

void TreeUsage::measure_step(Folder &folder)
{
    const std::string &name = folder.names[folder.next++];
    struct stat status;
    if (corvel::io().fstatat(folder.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!usage_passes_over(errno)) fail(errno);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        // An unreadable subfolder adds nothing: only the measured path's
        // own failure means "not found".
        auto below = std::make_unique<Folder>(folder.where.child(name));
        below->fd = corvel::io().openat(folder.fd, name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (below->fd < 0) {
            if (!usage_passes_over(errno)) fail(errno);
            return;
        }
        folders_.push_back(std::move(below));
    } else if (S_ISLNK(status.st_mode)) {
        sum_ += linked_file_size(folder.where.child(name));
    } else {
        sum_ += static_cast<uint64_t>(status.st_size);
    }
}

void TreeUsage::listing_failed(int error)
{
    if (folders_.size() > 1 && usage_passes_over(error)) folders_.pop_back();
    else fail(error);
}

void TreeUsage::fail(int error)
{
    failure_ = error;
    ended_ = true;
    // Every descriptor goes as soon as the answer is known.
    folders_.clear();
}
