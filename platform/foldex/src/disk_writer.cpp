#include "disk_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "corvel_io.h"
#include "faults.h"
#include "temporaries.h"

namespace foldex {
namespace {

// Names tried before giving up: a taken name means another file has it,
// and a few random ones in a row are taken only when something is wrong.
constexpr int kNameAttempts = 100;

std::string reason(const char *what, int error_number) {
    return std::string(what) + ": " + std::strerror(error_number);
}

uint64_t random_seed(const void *salt) {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               reinterpret_cast<uintptr_t>(salt) ^ static_cast<uint64_t>(getpid());
    }
    return seed;
}

// The directory part of a member path, "" for a name in the destination.
std::string directory_of(const std::string &relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// The errno of a failed sync that counts as a failure: a file system that
// cannot sync (EINVAL, EROFS) is taken as it is, as the plug-in's stores do.
int sync_failure(int error_number) {
    return error_number == EINVAL || error_number == EROFS ? 0 : error_number;
}

// Syncs the directory open at fd: 0, or the errno of the failure.
int sync_directory(int fd) {
    if (const std::optional<int> injected = take_sync_failure())
        return sync_failure(*injected);
    return corvel::io().fsync(fd) == 0 ? 0 : sync_failure(errno);
}

std::string quoted(const std::string &relative) { return "\"" + relative + "\""; }

// Gives a written file its size (a sparse end), mode and times.
std::string finish_file(int fd, int64_t size, mode_t mode, const EntryTimes &times) {
    struct stat st {};
    if (corvel::io().fstat(fd, &st) != 0)
        return reason("cannot look at the file", errno);
    // A sparse file may end in a hole that no data block reached.
    if (st.st_size < size && corvel::io().ftruncate(fd, size) != 0)
        return reason("cannot set the size", errno);
    // The file was made open to its owner only.
    if ((st.st_mode & 07777) != mode && corvel::io().fchmod(fd, mode) != 0)
        return reason("cannot set the permissions", errno);
    if (corvel::io().futimens(fd, times) != 0)
        return reason("cannot set the times", errno);
    return {};
}

// Why `name` in `parent_fd` could not be opened as a directory.
std::string not_a_directory(int parent_fd, const std::string &name, const std::string &shown) {
    struct stat st {};
    if (corvel::io().fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return "it would be written through symlink \"" + shown + "\"";
    return "\"" + shown + "\" is not a directory";
}

}  // namespace

PendingFile::PendingFile(PendingFile &&other) noexcept
    : directory_(std::move(other.directory_)),
      relative_(std::move(other.relative_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      final_(std::move(other.final_)),
      file_(std::move(other.file_)) {}

void PendingFile::discard() {
    // Removed while still locked, so that no sweep takes the name for dead
    // and no new file gets it before this unlink.
    if (!temporary_.empty()) {
        corvel::io().unlinkat(directory_->get(), temporary_.c_str(), 0);
        temporary_.clear();
    }
    file_.reset();
    directory_.reset();
}

DiskWriter::DiskWriter(UniqueFd root)
    : root_(std::make_shared<const UniqueFd>(std::move(root))), random_(random_seed(this)) {}

std::string DiskWriter::parent_of(const std::string &relative, bool create, int &parent_fd, std::string &leaf) {
    const size_t slash = relative.rfind('/');
    leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (slash == std::string::npos) {
        parent_fd = root_->get();
        return {};
    }
    const std::string directory = relative.substr(0, slash);
    if (parent_known_ && directory == parent_relative_) {
        parent_fd = parent_->get();
        return {};
    }
    parent_known_ = false;
    // One component at a time: openat with O_NOFOLLOW and O_DIRECTORY
    // refuses a link, and a missing directory is made on the way.
    UniqueFd current;
    int at = root_->get();
    size_t start = 0;
    for (;;) {
        const size_t end = directory.find('/', start);
        const std::string part = directory.substr(start, end == std::string::npos ? end : end - start);
        int next = corvel::io().openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (next < 0 && errno == ENOENT && create) {
            if (corvel::io().mkdirat(at, part.c_str(), 0777) == 0)
                note_changed(directory.substr(0, start == 0 ? 0 : start - 1));
            else if (errno != EEXIST)
                return reason(("cannot create \"" + directory.substr(0, end) + "\"").c_str(), errno);
            next = corvel::io().openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        }
        if (next < 0) {
            const int error_number = errno;
            const std::string shown = directory.substr(0, end);
            if (error_number == ENOTDIR || error_number == ELOOP)
                return not_a_directory(at, part, shown);
            return reason(("cannot open \"" + shown + "\"").c_str(), error_number);
        }
        current.reset(next);
        at = next;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    parent_ = std::make_shared<const UniqueFd>(std::move(current));
    parent_relative_ = directory;
    parent_known_ = true;
    parent_fd = parent_->get();
    return {};
}

std::shared_ptr<const UniqueFd> DiskWriter::held_parent(const std::string &relative) const {
    return relative.find('/') == std::string::npos ? root_ : parent_;
}

std::string DiskWriter::clear_the_way(int parent_fd, const std::string &leaf) {
    struct stat st {};
    if (corvel::io().fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::string() : reason("cannot look at what is there", errno);
    if (S_ISDIR(st.st_mode)) {
        if (corvel::io().unlinkat(parent_fd, leaf.c_str(), AT_REMOVEDIR) == 0)
            return {};
        return reason("a directory of that name is in the way", errno);
    }
    if (corvel::io().unlinkat(parent_fd, leaf.c_str(), 0) != 0)
        return reason("cannot replace what is there", errno);
    return {};
}

std::string DiskWriter::put_in_place(int parent_fd, const std::string &temporary, const std::string &leaf) {
    if (corvel::io().renameat(parent_fd, temporary.c_str(), parent_fd, leaf.c_str()) == 0)
        return {};
    // A rename never puts a file over a directory: an empty one goes first.
    if (errno != EISDIR)
        return reason("cannot rename it to its name", errno);
    if (corvel::io().unlinkat(parent_fd, leaf.c_str(), AT_REMOVEDIR) != 0)
        return reason("a directory of that name is in the way", errno);
    if (corvel::io().renameat(parent_fd, temporary.c_str(), parent_fd, leaf.c_str()) != 0)
        return reason("cannot rename it to its name", errno);
    return {};
}

void DiskWriter::note_changed(const std::string &relative) { changed_.insert(relative); }

void DiskWriter::note_lookalike(const std::string &relative, const std::string &leaf) {
    if (is_temporary_name(leaf))
        lookalikes_.insert(relative);
}

std::string DiskWriter::open_pending(const std::string &relative, bool create_parents, PendingFile &file) {
    file.discard();
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(relative, create_parents, parent_fd, leaf); !problem.empty())
        return problem;
    // The file's own hold on its directory: the next entry may move the
    // cached one elsewhere before this file is put in place or removed.
    std::shared_ptr<const UniqueFd> directory = held_parent(relative);
    file.final_ = leaf;
    file.relative_ = relative;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = temporary_name(leaf, random_);
        // Always a new file, open to its owner only until it is whole.
        UniqueFd fd(corvel::io().openat(parent_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno != EEXIST)
                return reason("cannot create the file", errno);
            continue;
        }
        std::string problem;
        if (lock_new_temporary(fd.get(), problem)) {
            file.file_ = std::move(fd);
            file.directory_ = std::move(directory);
            file.temporary_ = std::move(name);
            return {};
        }
        // A sweep took the name in the instant before the lock and removes
        // it; the file was never this writer's to remove.
        if (!problem.empty())
            return problem;
    }
    return "cannot create the file: every temporary name tried was taken";
}

std::string DiskWriter::make_directory(const std::string &relative, mode_t mode, const EntryTimes &times) {
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(relative, true, parent_fd, leaf); !problem.empty())
        return problem;
    // Made open to its owner; the entry's own mode comes at the end, once
    // its members are in.
    bool made = corvel::io().mkdirat(parent_fd, leaf.c_str(), 0700) == 0;
    if (!made) {
        const int error_number = errno;
        struct stat st {};
        if (error_number != EEXIST)
            return reason("cannot create the directory", error_number);
        if (corvel::io().fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return reason("cannot look at what is there", errno);
        if (!S_ISDIR(st.st_mode)) {
            if (corvel::io().unlinkat(parent_fd, leaf.c_str(), 0) != 0)
                return reason("cannot replace what is there", errno);
            if (corvel::io().mkdirat(parent_fd, leaf.c_str(), 0700) != 0)
                return reason("cannot create the directory", errno);
            made = true;
        }
    }
    if (made)
        note_changed(directory_of(relative));
    fixups_.push_back({relative, mode, {times[0], times[1]}});
    return {};
}

std::string DiskWriter::make_symlink(const std::string &relative, const char *target, const EntryTimes &times) {
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(relative, true, parent_fd, leaf); !problem.empty())
        return problem;
    if (corvel::io().symlinkat(target, parent_fd, leaf.c_str()) != 0) {
        if (errno != EEXIST)
            return reason("cannot create the symbolic link", errno);
        if (std::string problem = clear_the_way(parent_fd, leaf); !problem.empty())
            return problem;
        if (corvel::io().symlinkat(target, parent_fd, leaf.c_str()) != 0)
            return reason("cannot create the symbolic link", errno);
    }
    note_changed(directory_of(relative));
    if (corvel::io().utimensat(parent_fd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return reason("cannot set the times", errno);
    return {};
}

// The rename replaces whatever holds the final name (a link, a FIFO, a
// second name of a file elsewhere) and never opens it.
std::string DiskWriter::create_file(const std::string &relative, PendingFile &file) {
    return open_pending(relative, true, file);
}

std::string DiskWriter::replace_link_target(const std::string &target, PendingFile &file) {
    return open_pending(target, false, file);
}

std::string DiskWriter::complete_file(PendingFile &file, int64_t size, mode_t mode, const EntryTimes &times) {
    if (std::string problem = finish_file(file.fd(), size, mode, times); !problem.empty()) {
        file.discard();
        return problem;
    }
    const int fd = file.fd();
    waiting_names_.insert(file.relative_);
    waiting_.push_back(std::move(file));
    syncs_.joined(fd);
    batch_.add(fd, static_cast<uint64_t>(size));
    return {};
}

bool DiskWriter::depends_on_batch(const std::string &relative) const {
    if (waiting_.empty())
        return false;
    // The name itself or a directory on the way to it.
    for (size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
        if (waiting_names_.count(relative.substr(0, slash)) != 0)
            return true;
        if (slash == std::string::npos)
            break;
    }
    // A name below it, which its entry would replace or find in the way.
    const std::string below = relative + "/";
    const auto next = waiting_names_.lower_bound(below);
    if (next != waiting_names_.end() && next->compare(0, below.size(), below) == 0)
        return true;
    // An entry of a temporary name might remove a waiting file's.
    const size_t slash = relative.rfind('/');
    return relative.find(kTemporaryMark, slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
}

std::string DiskWriter::put_batch_in_place() {
    if (waiting_.empty())
        return {};
    const std::vector<int> errors = batch_.sync(syncs_);
    syncs_.synced();
    std::string problem;
    for (size_t i = 0; i < waiting_.size() && problem.empty(); ++i) {
        if (const int error = sync_failure(errors[i]))
            problem = quoted(waiting_[i].relative_) + ": " + reason("cannot sync the file", error);
    }
    // Closed before any takes its name: a late write error shows there on
    // some file systems. A second descriptor keeps the lock until the file
    // has its name, so that no sweep takes it for dead meanwhile; when
    // none can be had, a sweep in that instant fails the rename, clearly.
    for (size_t i = 0; i < waiting_.size() && problem.empty(); ++i) {
        UniqueFd &fd = waiting_[i].file_;
        UniqueFd held(corvel::io().dup(fd.get()));
        if (corvel::io().close(fd.release()) != 0)
            problem = quoted(waiting_[i].relative_) + ": " + reason("cannot close the file", errno);
        fd = std::move(held);
    }
    for (size_t i = 0; i < waiting_.size() && problem.empty(); ++i) {
        PendingFile &file = waiting_[i];
        problem = put_in_place(file.directory_->get(), file.temporary_, file.final_);
        if (!problem.empty()) {
            problem = quoted(file.relative_) + ": " + problem;
            break;
        }
        file.temporary_.clear();
        note_changed(directory_of(file.relative_));
        note_lookalike(file.relative_, file.final_);
    }
    discard_batch();
    return problem;
}

void DiskWriter::discard_batch() {
    waiting_.clear();
    waiting_names_.clear();
    batch_ = zem::SyncBatch();
    syncs_.synced();
}

std::string DiskWriter::make_hard_link(const std::string &relative, const std::string &target) {
    int target_parent = -1;
    std::string target_leaf;
    if (std::string problem = parent_of(target, false, target_parent, target_leaf); !problem.empty())
        return problem;
    // The target's directory stays open while the link's is looked up.
    const std::shared_ptr<const UniqueFd> target_directory = held_parent(target);
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(relative, true, parent_fd, leaf); !problem.empty())
        return problem;
    // Made under a temporary name and renamed over the link's name, so
    // that what holds that name stays until the link replaces it.
    std::string temporary;
    for (int attempt = 0; attempt < kNameAttempts && temporary.empty(); ++attempt) {
        std::string name = temporary_name(leaf, random_);
        if (corvel::io().linkat(target_directory->get(), target_leaf.c_str(), parent_fd, name.c_str(), 0) == 0)
            temporary = std::move(name);
        else if (errno != EEXIST)
            return reason("cannot create the hard link", errno);
    }
    if (temporary.empty())
        return "cannot create the hard link: every temporary name tried was taken";
    struct stat linked {};
    const bool linked_known = corvel::io().fstatat(parent_fd, temporary.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0;
    if (std::string problem = put_in_place(parent_fd, temporary, leaf); !problem.empty()) {
        corvel::io().unlinkat(parent_fd, temporary.c_str(), 0);
        return problem;
    }
    // A rename between two names of one file does nothing, so when the
    // link's name already was one, the temporary name is still there.
    struct stat left {};
    if (linked_known && corvel::io().fstatat(parent_fd, temporary.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        left.st_dev == linked.st_dev && left.st_ino == linked.st_ino)
        corvel::io().unlinkat(parent_fd, temporary.c_str(), 0);
    note_changed(directory_of(relative));
    note_lookalike(relative, leaf);
    return {};
}

std::string DiskWriter::check_link_target(const std::string &target, bool carries_data) {
    int parent_fd = -1;
    std::string leaf;
    if (std::string problem = parent_of(target, false, parent_fd, leaf); !problem.empty()) {
        if (problem.find("symlink") != std::string::npos)
            return "the target lies behind a symbolic link";
        return "the target cannot be found: " + problem;
    }
    struct stat st {};
    if (corvel::io().fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return reason("the target cannot be found", errno);
    if (S_ISDIR(st.st_mode))
        return "the target is a directory";
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return "the target is a FIFO, a socket or a device";
    // A second name of a file elsewhere would carry the data out.
    if (carries_data && (!S_ISREG(st.st_mode) || st.st_nlink != 1))
        return "a link with data must name a regular file that has no other name";
    return {};
}

std::string DiskWriter::complete(bool sync) {
    // Before the directories' modes, which may take the right to add names.
    std::string first_problem = sync ? put_batch_in_place() : std::string();
    discard_batch();
    if (!first_problem.empty())
        sync = false;
    parent_.reset();
    parent_known_ = false;
    // Before the directories' modes too, and also after a failure: dead
    // temporaries may be what filled the disk.
    sweep_changed_directories();
    // Deepest first, so that a directory's times are set after its
    // subdirectories' fix-ups have touched it; entries of one directory
    // keep the archive's order, so that the last one is what stays.
    std::stable_sort(fixups_.begin(), fixups_.end(),
                     [](const DirectoryFixup &a, const DirectoryFixup &b) { return a.relative > b.relative; });
    for (size_t i = 0; i < fixups_.size(); ++i) {
        const DirectoryFixup &fixup = fixups_[i];
        // Opened before its mode can take the right to read it away, and
        // synced after its last fix-up.
        const bool last_of_directory = i + 1 == fixups_.size() || fixups_[i + 1].relative != fixup.relative;
        UniqueFd fd(open_below(root_->get(), fixup.relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
        std::string problem;
        if (fd.get() < 0)
            problem = reason("cannot open", errno);
        else if (corvel::io().fchmod(fd.get(), fixup.mode) != 0)
            problem = reason("cannot set the permissions", errno);
        else if (corvel::io().futimens(fd.get(), fixup.times) != 0)
            problem = reason("cannot set the times", errno);
        else if (sync && last_of_directory) {
            changed_.erase(fixup.relative);
            if (const int error = sync_directory(fd.get()))
                problem = reason("cannot sync", error);
        }
        if (!problem.empty() && first_problem.empty())
            first_problem = "\"" + fixup.relative + "\": " + problem;
    }
    fixups_.clear();
    if (sync && first_problem.empty())
        first_problem = sync_changed_directories();
    changed_.clear();
    return first_problem;
}

void DiskWriter::sweep_changed_directories() {
    for (const std::string &relative : changed_) {
        UniqueFd fd(relative.empty() ? corvel::io().openat(root_->get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0)
                                     : open_below(root_->get(), relative, O_PATH | O_DIRECTORY));
        if (fd.get() < 0)
            continue;
        std::set<std::string> spared;
        for (const std::string &lookalike : lookalikes_) {
            if (directory_of(lookalike) == relative)
                spared.insert(lookalike.substr(relative.empty() ? 0 : relative.size() + 1));
        }
        sweep_dead_temporaries(fd.get(), spared);
    }
    lookalikes_.clear();
}

std::string DiskWriter::sync_changed_directories() {
    for (const std::string &relative : changed_) {
        // O_PATH descriptors cannot be synced: each is opened for reading.
        UniqueFd fd(relative.empty() ? corvel::io().openat(root_->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)
                                     : open_below(root_->get(), relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
        const std::string shown = relative.empty() ? std::string("the destination") : "\"" + relative + "\"";
        if (fd.get() < 0)
            return shown + ": " + reason("cannot open it to sync it", errno);
        if (const int error = sync_directory(fd.get()))
            return shown + ": " + reason("cannot sync", error);
    }
    return {};
}

}  // namespace foldex
