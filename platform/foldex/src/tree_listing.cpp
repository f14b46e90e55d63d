#include "tree_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "below.h"
#include "corvel_io.h"

namespace foldex {
namespace {

constexpr size_t kNone = SIZE_MAX;
// Subdirectories that wait for a lister with their descriptors open; past
// this many, the lister that found one lists it at once, so that a wide
// tree holds no more descriptors than this and its depth (a host counts
// a few dozen descriptors for itself).
constexpr size_t kMaxWaiting = 16;

// One directory's part of the list.
struct Listing {
    std::string relative;
    UniqueFd fd;                    // the directory's, until it is listed; the root's is the caller's
    std::vector<TreeEntry> entries; // in byte order of their names
    std::vector<size_t> children;   // for each entry, the listing of its directory, or kNone
    std::string error;              // why the listing stopped after `entries`
    int error_number = 0;
};

// Lists a tree with the calling thread and, once a subdirectory waits, one
// helper: each takes the next directory that waits, so that the stat calls
// of a large tree run on two processors. The parts are joined afterwards in
// the order of a depth-first walk, and the first failure in that order is
// the one reported, as if one thread had walked the tree.
class TreeLister {
public:
    TreeLister(int root_fd, const std::string &root, bool recurse)
        : root_fd_(root_fd), root_(root), recurse_(recurse) {}

    ~TreeLister() {
        if (helper_.joinable())
            helper_.join();
    }

    bool run(std::vector<TreeEntry> &entries) {
        listings_.emplace_back();
        waiting_.reserve(kMaxWaiting);
        waiting_.push_back(0);
        work();
        if (helper_.joinable())
            helper_.join();
        size_t total = 0;
        for (const Listing &listing : listings_)
            total += listing.entries.size();
        entries.reserve(entries.size() + total);
        return collect(listings_.front(), entries);
    }

    const std::string &error() const { return error_; }
    int error_number() const { return error_number_; }

private:
    // Lists waiting directories until none waits and no lister can add one.
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !waiting_.empty() || busy_ == 0; });
            if (waiting_.empty())
                return;
            Listing &listing = listings_[waiting_.back()];
            waiting_.pop_back();
            ++busy_;
            lock.unlock();
            try {
                list(listing);
            } catch (const std::exception &) {
                // Out of memory: the listing ends here, as a failure.
                listing.fd.reset();
                listing.error_number = ENOMEM;
            }
            lock.lock();
            if (--busy_ == 0 && waiting_.empty())
                changed_.notify_all();
        }
    }

    void list(Listing &listing) {
        const int dir_fd = listing.fd.get() >= 0 ? listing.fd.get() : root_fd_;
        std::vector<std::string> names;
        if (read_names(dir_fd, listing, names))
            list_names(dir_fd, listing, names);
        listing.fd.reset();
    }

    void list_names(int dir_fd, Listing &listing, const std::vector<std::string> &names) {
        const std::string &relative = listing.relative;
        listing.entries.reserve(names.size());
        listing.children.reserve(names.size());
        for (const std::string &name : names) {
            std::string child = relative.empty() ? name : relative + '/' + name;
            struct stat st {};
            if (corvel::io().fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error_number = errno;
                if (error_number == ENOENT)
                    continue;
                return fail(listing, "cannot examine " + join_path(root_, child), error_number);
            }
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
                continue;
            TreeEntry entry;
            entry.mode = st.st_mode;
            entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
            entry.mtime = st.st_mtim.tv_sec;
            entry.mtime_nsec = st.st_mtim.tv_nsec;
            entry.uid = st.st_uid;
            entry.gid = st.st_gid;
            if (S_ISLNK(st.st_mode) && !read_link(dir_fd, name, child, st, entry.link_target, listing))
                return;
            entry.relative = child;
            listing.children.push_back(kNone);
            listing.entries.push_back(std::move(entry));
            if (!S_ISDIR(st.st_mode) || !recurse_)
                continue;
            UniqueFd sub(corvel::io().openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
            if (sub.get() < 0) {
                const int error_number = errno;
                return fail(listing, "cannot list " + join_path(root_, child), error_number);
            }
            Listing *now = nullptr;
            {
                std::lock_guard lock(mutex_);
                Listing &added = listings_.emplace_back();
                listing.children.back() = listings_.size() - 1;
                added.relative = std::move(child);
                added.fd = std::move(sub);
                if (waiting_.size() < kMaxWaiting) {
                    waiting_.push_back(listing.children.back());
                    changed_.notify_one();
                    start_helper();
                } else {
                    now = &added;
                }
            }
            if (now != nullptr)
                list(*now);
        }
    }

    // Called with the mutex held, once.
    void start_helper() {
        if (std::exchange(helper_tried_, true))
            return;
        // The helper takes no signals: they stay the caller's threads' to see.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            helper_ = std::thread(&TreeLister::work, this);
        } catch (const std::exception &) {
            // No thread to spare: the caller lists everything.
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    // Appends the listing's entries, each directory followed by its own.
    bool collect(Listing &listing, std::vector<TreeEntry> &entries) {
        for (size_t i = 0; i < listing.entries.size(); ++i) {
            entries.push_back(std::move(listing.entries[i]));
            if (listing.children[i] != kNone && !collect(listings_[listing.children[i]], entries))
                return false;
        }
        std::vector<TreeEntry>().swap(listing.entries);
        if (listing.error_number == 0)
            return true;
        error_ = listing.error.empty() ? "cannot list " + join_path(root_, listing.relative) + ": " +
                                             std::strerror(listing.error_number)
                                       : std::move(listing.error);
        error_number_ = listing.error_number;
        return false;
    }

    bool read_names(int dir_fd, Listing &listing, std::vector<std::string> &names) {
        const std::string path = join_path(root_, listing.relative);
        // The listing reads through its own descriptor: closedir closes it.
        const int listing_fd = corvel::io().openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        DIR *opened = listing_fd >= 0 ? corvel::io().fdopendir(listing_fd) : nullptr;
        if (opened == nullptr) {
            const int error_number = errno;
            if (listing_fd >= 0)
                corvel::io().close(listing_fd);
            fail(listing, "cannot list " + path, error_number);
            return false;
        }
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opened, &closedir);
        for (;;) {
            errno = 0;
            const dirent *item = corvel::io().readdir(dir.get());
            if (item == nullptr) {
                const int error_number = errno;
                if (error_number != 0) {
                    fail(listing, "cannot list " + path, error_number);
                    return false;
                }
                break;
            }
            if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
                names.emplace_back(item->d_name);
        }
        std::sort(names.begin(), names.end());
        return true;
    }

    bool read_link(int dir_fd, const std::string &name, const std::string &child, const struct stat &st,
                   std::string &target, Listing &listing) {
        // st_size is only a hint: some file systems report 0 for links.
        std::string buffer(static_cast<size_t>(std::max<off_t>(st.st_size, 64)) + 1, '\0');
        for (;;) {
            const ssize_t length = corvel::io().readlinkat(dir_fd, name.c_str(), buffer.data(), buffer.size());
            if (length < 0) {
                const int error_number = errno;
                fail(listing, "cannot read the link " + join_path(root_, child), error_number);
                return false;
            }
            if (static_cast<size_t>(length) < buffer.size()) {
                buffer.resize(static_cast<size_t>(length));
                target = std::move(buffer);
                return true;
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    static void fail(Listing &listing, const std::string &what, int error_number) {
        listing.error = what + ": " + std::strerror(error_number);
        listing.error_number = error_number;
    }

    const int root_fd_;
    const std::string &root_;
    const bool recurse_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Listing> listings_;  // grows at its end only: a listing stays where it is
    std::vector<size_t> waiting_;
    size_t busy_ = 0;
    bool helper_tried_ = false;
    std::thread helper_;
    std::string error_;
    int error_number_ = 0;
};

}  // namespace

std::string join_path(const std::string &root, const std::string &relative) {
    if (relative.empty())
        return root;
    if (!root.empty() && root.back() == '/')
        return root + relative;
    return root + '/' + relative;
}

void leave_out(std::vector<TreeEntry> &entries, const std::vector<Omission> &omissions) {
    if (omissions.empty())
        return;
    std::unordered_map<std::string_view, const Omission *> named;
    named.reserve(omissions.size());
    for (const Omission &omission : omissions)
        named.emplace(omission.relative, &omission);
    std::erase_if(entries, [&](const TreeEntry &entry) {
        if (!S_ISREG(entry.mode))
            return false;
        const auto found = named.find(entry.relative);
        return found != named.end() && found->second->size == entry.size && found->second->mtime == entry.mtime &&
               found->second->mtime_nsec == entry.mtime_nsec;
    });
}

bool list_tree(int root_fd, const std::string &root, bool recurse, std::vector<TreeEntry> &entries,
               std::string &error, int &error_number) {
    TreeLister lister(root_fd, root, recurse);
    if (lister.run(entries))
        return true;
    error = lister.error();
    error_number = lister.error_number();
    return false;
}

}  // namespace foldex
