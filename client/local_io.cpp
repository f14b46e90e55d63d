/*
 * Provides the local ends of transfers: sources that read a file, standard input or a packed tree
 * in chunks, and sinks that write a retrieve into a partial file, an appended file, a stream or a
 * hidden folder. A sink takes bytes through write, then either commit, which makes the result
 * durable and puts it in place, or abort, which keeps or undoes what arrived and returns a note
 * for the user. Destructors abort or close whatever is still open. File sinks take a non-blocking
 * flock, so a second run fails instead of writing the same file. Tree streams go through the
 * loaded tree library.
 */
#include "client/local_io.h"

#include "client/causes.h"
#include "client/commit_batch.h"
#include "client/tree_library.h"
#include "zem/writeback.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zem {
namespace {

namespace fs = std::filesystem;

std::string base_of(const std::string &path) {
    const auto slash = path.find_last_of('/');
    // A path ending in "/" gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name in `folder` that no one else uses: "<folder>/.<name>.zem-<random>".
std::string temporary_name(const std::string &folder, const std::string &name) {
    // Each thread seeds its engine once; 64 random bits print as 16 hex digits, and suffix holds
    // those plus the terminating NUL.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(engine()));
    // For folder "/" the name starts "/." rather than "//.".
    return (folder == "/" ? "" : folder) + "/." + name + ".zem-" + suffix;
}

Result write_all(int fd, const std::uint8_t *data, std::size_t size, const std::string &path) {
    // write may take fewer bytes than asked, so it is repeated until all are written; EINTR is
    // retried. On failure, bytes already written stay in the file.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return local_failure(errno, "cannot write " + shown(path), false);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// "1 byte", "0 bytes", "2 bytes".
std::string size_words(std::uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

class FileSource final : public ChunkSource {
public:
    // owned is false for standard input, which is never closed here.
    FileSource(int fd, std::string path, bool owned) : fd_(fd), path_(std::move(path)), owned_(owned) {}
    ~FileSource() override {
        if (owned_) ::close(fd_);
    }

    int read(std::uint8_t *buffer, int size, Result &error) override {
        // Fills the buffer until size bytes or end of input, so fewer than size means the end was
        // reached, and 0 means nothing was left.
        int filled = 0;
        while (filled < size) {
            // Small chunks are served from a few hundred KiB read at once:
            // a read per 7 KiB chunk would cost more than the copy.
            if (ahead_at_ < ahead_.size()) {
                const std::size_t take = std::min(ahead_.size() - ahead_at_, static_cast<std::size_t>(size - filled));
                std::memcpy(buffer + filled, ahead_.data() + ahead_at_, take);
                ahead_at_ += take;
                filled += static_cast<int>(take);
                continue;
            }
            // A request under 64 KiB (kAhead / 4) reads 256 KiB into ahead_ and serves from it.
            // With 7 KiB chunks, one read serves 36 whole chunks. A larger request reads straight
            // into the caller's buffer.
            const bool small = static_cast<std::size_t>(size) < kAhead / 4;
            if (small) {
                ahead_.resize(kAhead);
                // Because ahead_at_ equals the size, a failed or interrupted read leaves nothing
                // to hand out, and the loop reads again.
                ahead_at_ = kAhead; // nothing in it to hand out until the read below fills it
            }
            std::uint8_t *into = small ? ahead_.data() : buffer + filled;
            const std::size_t want = small ? kAhead : static_cast<std::size_t>(size - filled);
            const ssize_t n = ::read(fd_, into, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = local_failure(errno, "cannot read " + shown(path_), false);
                return -1;
            }
            // End of input: the look-ahead is dropped and what was filled is returned.
            if (n == 0) {
                ahead_.clear();
                ahead_at_ = 0;
                break;
            }
            if (small) {
                // The buffer shrinks to what was read, so its size marks the end of valid bytes.
                ahead_.resize(static_cast<std::size_t>(n));
                ahead_at_ = 0;
            } else {
                filled += static_cast<int>(n);
            }
        }
        return filled;
    }

private:
    static constexpr std::size_t kAhead = 256 * 1024;

    int fd_;
    std::string path_;
    bool owned_;
    std::vector<std::uint8_t> ahead_; // read, not yet handed out from ahead_at_ on
    std::size_t ahead_at_ = 0;
};

class TreeSource final : public ChunkSource {
public:
    TreeSource(const TreeLibrary &trees, wgz_dir dir, std::string path)
        : trees_(trees), dir_(dir), path_(std::move(path)) {}
    ~TreeSource() override { trees_.close(dir_); }

    int read(std::uint8_t *buffer, int size, Result &error) override {
        int filled = 0;
        while (filled < size) {
            std::uint32_t position = 0;
            // The loop stops only at size or when the library returns 0; the position it reports
            // is not used here.
            const int n = trees_.read(dir_, buffer + filled, size - filled, &position);
            if (n < 0) {
                error = Result::error(ErrorKind::failed,
                                      "cannot read the tree " + shown(path_) + ": " + trees_.error(dir_));
                return -1;
            }
            if (n == 0) break;
            filled += n;
        }
        return filled;
    }

private:
    const TreeLibrary &trees_;
    wgz_dir dir_;
    std::string path_;
};

// The process's umask, read without changing it.
mode_t process_umask() {
    // Read once, because umask() can be read only by setting it. The Umask line of
    // /proc/self/status is used, and 022 when the file or the line is missing.
    static const mode_t mask = [] {
        unsigned value = 022;
        if (FILE *status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status))
                if (std::sscanf(line, "Umask: %o", &value) == 1) break;
            std::fclose(status);
        }
        return static_cast<mode_t>(value & 0777);
    }();
    return mask;
}

// Writes the partial file of a retrieve and renames it over the target
// when complete. A partial file that is started anew is emptied only when
// the first bytes arrive, so that a retrieve that fails at once leaves an
// earlier one's part alone.
class PartialFileSink final : public ChunkSink {
public:
    // start_ and size_ both begin at the part's size when resuming and at 0 otherwise; restart_ is
    // set only when not resuming.
    PartialFileSink(int fd, std::string partial, std::string path, std::uint64_t start, bool created, bool restart,
                    CommitBatch *batch)
        : fd_(fd), partial_(std::move(partial)), path_(std::move(path)), start_(start), size_(start),
          created_(created), restart_(restart), batch_(batch) {}
    ~PartialFileSink() override { abort(true); }

    Result write(const std::uint8_t *data, std::size_t size) override {
        // The first write of a fresh retrieve empties the file. From then on, the file counts as
        // made by this retrieve, so an abort with nothing kept removes it.
        if (restart_) {
            if (::ftruncate(fd_, 0) != 0) return local_failure(errno, "cannot write " + shown(partial_), false);
            restart_ = false;
            created_ = true;
            start_ = size_ = 0;
        }
        // Small chunks are gathered and written a few hundred KiB at a
        // time: a write per 7 KiB chunk would cost more than the copy.
        const bool large = size >= kGathered / 4;
        if (large || pending_.size() + size > kGathered) {
            if (Result r = write_pending(); !r) return r;
        }
        if (!large) {
            pending_.insert(pending_.end(), data, data + size);
            // size_ counts gathered bytes before they are written; write_pending corrects it from
            // fstat if writing them fails.
            size_ += size;
            return {};
        }
        Result r = write_all(fd_, data, size, partial_);
        if (r) {
            size_ += size;
            writeback_.wrote(fd_, size);
        }
        return r;
    }

    Result commit() override {
        // fd_ is -1 after an abort or an earlier commit.
        if (fd_ < 0) return Result::error(ErrorKind::failed, "the transfer of " + shown(path_) + " was abandoned");
        // A retrieve that received no bytes never called write, so an old part is emptied here
        // rather than renamed into place.
        if (restart_ && ::ftruncate(fd_, 0) != 0) return local_failure(errno, "cannot write " + shown(partial_), false);
        if (Result r = write_pending(); !r) return r;
        // The file it replaces keeps its permissions; a new one takes the
        // source's (less the umask), and -p takes them exactly.
        struct stat old {};
        const bool replaces = ::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
        // Without -p, a replaced file keeps its own permission bits. A new file takes the source's
        // mode less the umask, and -p takes it exactly. With no mode from the host, the partial
        // file's mode stays.
        if (replaces && !exact_) ::fchmod(fd_, old.st_mode & 07777);
        else if (has_mode_) ::fchmod(fd_, exact_ ? mode_ : mode_ & ~process_umask());
        if (exact_ && has_mtime_) {
            // UTIME_OMIT leaves the access time as it is; only the modification time is set.
            const struct timespec times[2] = {{0, UTIME_OMIT}, mtime_};
            ::futimens(fd_, times);
        }
        // With a batch, the descriptor passes to it and this sink forgets it, so its destructor
        // does nothing. The sync and rename happen at the batch's flush, run here only once the
        // batch is full, and that error may name other files.
        if (batch_ != nullptr) {
            batch_->add(fd_, partial_, path_, size_);
            fd_ = -1;
            return batch_->full() ? batch_->flush() : Result{};
        }
        Result r;
        // fsync comes before the rename, so the name never appears before its data is on disk. A
        // close error counts only when fsync succeeded, so the first error is kept.
        if (::fsync(fd_) != 0) r = local_failure(errno, "cannot write " + shown(partial_), false);
        if (::close(fd_) != 0 && r) r = local_failure(errno, "cannot write " + shown(partial_), false);
        fd_ = -1;
        if (r && ::rename(partial_.c_str(), path_.c_str()) != 0)
            r = local_failure(errno, "cannot rename " + shown(partial_) + " to " + shown(path_), false);
        // The complete data stays in the partial file, and the message says where.
        if (!r) {
            r.message += "; the whole file is in " + shown(partial_);
            return r;
        }
        // The folder is synced so that the rename itself is durable.
        sync_directory(parent_of(path_));
        return r;
    }

    // Names an earlier part that this retrieve continues; with restart_ the part is about to be
    // emptied, so nothing is named.
    std::string kept_path() const override { return start_ > 0 && !restart_ ? partial_ : std::string(); }

    void set_source_attributes(unsigned mode, const struct timespec *mtime, bool exact) override {
        has_mode_ = true;
        // Only the permission bits are kept; setuid, setgid and sticky are dropped.
        mode_ = static_cast<mode_t>(mode & 0777);
        exact_ = exact;
        has_mtime_ = mtime != nullptr;
        if (mtime) mtime_ = *mtime;
    }

    std::string abort(bool resumable) override {
        if (fd_ < 0) return {};
        std::string note;
        // A resumable abort writes out what was gathered, so it is kept. Otherwise gathered bytes
        // are dropped and the file is cut back to its starting size.
        if (resumable)
            write_pending();
        else
            pending_.clear();
        // What arrived is not to be trusted: back to what was there.
        if (!resumable && size_ > start_ && ::ftruncate(fd_, static_cast<off_t>(start_)) == 0) size_ = start_;
        ::close(fd_);
        fd_ = -1;
        // Resuming from 1000 bytes, a resumable abort after 500 more notes 1500 kept. A
        // non-resumable one cuts back and notes 1000. A fresh retrieve that failed before its
        // first byte leaves an older part untouched and says nothing. An emptied or new file that
        // ends empty is removed.
        if (size_ == 0 && created_) {
            ::unlink(partial_.c_str());
        } else if (size_ > start_ || (size_ > 0 && !restart_)) {
            note = size_words(size_) + " are kept in " + shown(partial_) + " (zem get --resume continues it)";
        }
        return note;
    }

private:
    int fd_;
    std::string partial_;
    std::string path_;
    std::uint64_t start_; // its size when the retrieve began
    std::uint64_t size_;
    bool created_; // this retrieve made it, or emptied it
    bool restart_; // emptied at the first write
    CommitBatch *batch_; // completes there with the command's other files, when given
    // What the host said of its file (set_source_attributes).
    bool has_mode_ = false, exact_ = false, has_mtime_ = false;
    mode_t mode_ = 0;
    struct timespec mtime_ {};
    std::vector<std::uint8_t> pending_; // received, counted in size_, not yet written
    WritebackStarter writeback_;

    static constexpr std::size_t kGathered = 256 * 1024;

    // Writes what was gathered; after a failure size_ is what the file holds.
    Result write_pending() {
        if (pending_.empty()) return {};
        Result r = write_all(fd_, pending_.data(), pending_.size(), partial_);
        if (r) writeback_.wrote(fd_, pending_.size());
        // Gathered bytes are dropped even when writing them failed.
        pending_.clear();
        struct stat st {};
        // After a failed write, size_ is taken from the file, so the note and the cut-back match
        // what it holds.
        if (!r && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
        return r;
    }
};

// Appends to a file; a failure keeps what arrived or cuts it back.
class AppendFileSink final : public ChunkSink {
public:
    // keep decides whether bytes appended before a failure may stay for a later --resume.
    AppendFileSink(int fd, std::string path, bool existed, std::uint64_t start, bool keep)
        : fd_(fd), path_(std::move(path)), existed_(existed), start_(start), size_(start), keep_(keep) {}
    ~AppendFileSink() override { abort(true); }

    Result write(const std::uint8_t *data, std::size_t size) override {
        Result r = write_all(fd_, data, size, path_);
        if (r) {
            size_ += size;
            writeback_.wrote(fd_, size);
        }
        return r;
    }

    // No rename is needed, because the bytes went straight into the file; only fsync and close
    // remain.
    Result commit() override {
        if (fd_ < 0) return Result::error(ErrorKind::failed, "the transfer of " + shown(path_) + " was abandoned");
        Result r;
        if (::fsync(fd_) != 0) r = local_failure(errno, "cannot write " + shown(path_), false);
        if (::close(fd_) != 0 && r) r = local_failure(errno, "cannot write " + shown(path_), false);
        fd_ = -1;
        return r;
    }

    // Names the file when keep is set and it held bytes before this retrieve.
    std::string kept_path() const override { return keep_ && start_ > 0 ? path_ : std::string(); }

    std::string abort(bool resumable) override {
        if (fd_ < 0) return {};
        std::string note;
        // A kept continuation is noted. A file this retrieve created is removed. An existing file
        // that grew is cut back to its starting size, and a failed cut is noted. An existing file
        // that got nothing is left alone.
        if (keep_ && resumable && size_ > start_) {
            note = size_words(size_ - start_) + " more are kept in " + shown(path_) +
                   " (zem get --resume continues it)";
        } else if (!existed_) {
            ::unlink(path_.c_str()); // this retrieve made it
        } else if (size_ > start_ && ::ftruncate(fd_, static_cast<off_t>(start_)) != 0) {
            note = "cannot cut " + shown(path_) + " back to " + size_words(start_) + ": " + errno_words(errno);
        }
        ::close(fd_);
        fd_ = -1;
        return note;
    }

private:
    int fd_;
    std::string path_;
    bool existed_;
    std::uint64_t start_;
    std::uint64_t size_;
    bool keep_;
    WritebackStarter writeback_;
};

// Writes to standard output, a FIFO or a device as the bytes arrive.
class StreamSink final : public ChunkSink {
public:
    // owned is false for a descriptor the process already had (standard output, /dev/fd/N), which
    // is then never closed here.
    StreamSink(int fd, std::string path, bool owned) : fd_(fd), path_(std::move(path)), owned_(owned) {}
    ~StreamSink() override { close_stream(); }

    Result write(const std::uint8_t *data, std::size_t size) override {
        Result r = write_all(fd_, data, size, shown_name());
        if (r) written_ += size;
        return r;
    }

    Result commit() override {
        // A pipe or terminal cannot be synced; a file behind standard output can.
        if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
            return local_failure(errno, "cannot write " + shown_name(), false);
        return close_stream();
    }

    std::string abort(bool) override {
        close_stream();
        if (written_ == 0) return {};
        // Bytes written to a stream cannot be taken back, so the note says how many went out.
        return size_words(written_) + " were already written to " + shown_name();
    }

private:
    std::string shown_name() const { return path_ == "-" ? "standard output" : shown(path_); }
    Result close_stream() {
        if (!owned_ || fd_ < 0) return {};
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return local_failure(errno, "cannot write " + shown_name(), false);
        return {};
    }

    int fd_;
    std::string path_;
    bool owned_;
    std::uint64_t written_ = 0;
};

// Moves the entries of `from` into `to`: what `to` lacks is renamed in, a
// folder on both sides is merged, and a file or link replaces a file or
// link at once. A folder and a non-folder of the same name stay as they
// are: each is noted in `left`.
void merge_tree(const fs::path &from, const fs::path &to, std::vector<std::string> &left) {
    std::error_code ec;
    // An iteration error ends the loop and is reported after it. symlink_status does not follow
    // links, so a link to a folder counts as a non-folder.
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = to / it->path().filename();
        const fs::file_status incoming = it->symlink_status();
        std::error_code missing;
        // A missing target leaves the status "not found", which exists() reports as false.
        const fs::file_status present = fs::symlink_status(target, missing);
        const bool incoming_dir = fs::is_directory(incoming), present_dir = fs::is_directory(present);
        // A missing target, or one of the same kind, is renamed over in one step. Two folders are
        // merged by recursion instead, since rename cannot merge them.
        if (!fs::exists(present) || incoming_dir == present_dir) {
            if (incoming_dir && present_dir) {
                merge_tree(it->path(), target, left);
                continue;
            }
            if (::rename(it->path().c_str(), target.c_str()) != 0)
                left.push_back(target.string() + ": " + errno_words(errno));
            continue;
        }
        left.push_back(target.string() + (present_dir ? ": a folder is in the way" : ": a file is in the way"));
    }
    if (ec) left.push_back(from.string() + ": " + ec.message());
}

// Extracts into a hidden folder; `commit` puts the tree in its place.
class TreeSink final : public ChunkSink {
public:
    TreeSink(const TreeLibrary &trees, wgz_dir dir, std::string work, std::string path, bool existing)
        : trees_(trees), dir_(dir), work_(std::move(work)), path_(std::move(path)), existing_(existing) {}
    ~TreeSink() override { abort(false); }

    Result write(const std::uint8_t *data, std::size_t size) override {
        while (size > 0) {
            // The library takes int sizes, so at most INT_MAX bytes go per call. A result of 0
            // also counts as failure, so the loop cannot spin.
            const int piece = size > INT_MAX ? INT_MAX : static_cast<int>(size);
            std::uint32_t position = 0;
            const int n = trees_.write(dir_, data, piece, &position);
            if (n < 1) return failure();
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }

    Result commit() override {
        if (!dir_) return Result::error(ErrorKind::failed, "the transfer of " + shown(path_) + " was abandoned");
        // A failed finish removes the work folder through abort.
        if (trees_.finish(dir_) != 0) {
            Result r = failure();
            abort(false);
            return r;
        }
        trees_.close(dir_);
        dir_ = 0;
        // A new tree was built beside its destination, so one rename puts it in place, and the
        // parent folder is then synced.
        if (!existing_) {
            if (::rename(work_.c_str(), path_.c_str()) != 0) {
                Result r = local_failure(errno, "cannot rename the received tree to " + shown(path_), false);
                abort(false);
                return r;
            }
            work_.clear();
            sync_directory(parent_of(path_));
            return {};
        }
        std::vector<std::string> left;
        // Entries that could not be placed stay in the work folder and are removed with it.
        merge_tree(work_, path_, left);
        remove_work();
        if (left.empty()) return {};
        std::string text = std::to_string(left.size()) + " entries of the received tree could not be put in place:";
        // All are counted and at most three are named; pop_back drops the last ";". With five
        // left: "5 entries …: a; b; c".
        for (std::size_t i = 0; i < left.size() && i < 3; ++i) text += " " + shown(left[i]) + ";";
        text.pop_back();
        return Result::error(ErrorKind::failed, text);
    }

    std::string abort(bool) override {
        // A partial tree is never kept, whatever resumable says.
        if (dir_) trees_.close(dir_);
        dir_ = 0;
        remove_work();
        return {};
    }

private:
    void remove_work() {
        if (work_.empty()) return;
        std::error_code ec;
        fs::remove_all(work_, ec);
        work_.clear();
    }
    Result failure() const {
        return Result::error(ErrorKind::failed,
                             "cannot extract the received tree into " + shown(path_) + ": " + trees_.error(dir_));
    }

    const TreeLibrary &trees_;
    wgz_dir dir_;
    std::string work_; // the hidden folder the tree is built in; empty once moved or removed
    std::string path_;
    bool existing_;
};

// Opens the partial file of `path` for writing, never through a link, only
// when it is this user's regular file, and locks it.
int open_partial(const std::string &partial, bool &created, Result &error) {
    created = false;
    // O_NOFOLLOW makes a link at the partial's name fail with ELOOP instead of being followed.
    // Opening an existing file comes first.
    int fd = ::open(partial.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL means a file made by another process after the first open fails here, instead of
        // both treating it as newly created.
        fd = ::open(partial.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        created = fd >= 0;
    }
    if (fd < 0) {
        error = errno == ELOOP ? Result::error(ErrorKind::failed, shown(partial) + " is a symbolic link; zem does not "
                                                                                  "write its partial file through one")
                               : local_failure(errno, "cannot write " + shown(partial), false);
        return -1;
    }
    struct stat st {};
    // The partial file must be a regular file owned by the effective user.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        error = Result::error(ErrorKind::failed, shown(partial) + " is not a file of yours; remove it first");
        ::close(fd);
        return -1;
    }
    // LOCK_NB makes a second run fail at once rather than wait.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = Result::error(ErrorKind::failed, "another zem is writing " + shown(partial));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string parent_of(const std::string &path) {
    // "a" gives ".", "/a" gives "/", and "a/b" gives "a".
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void sync_directory(const std::string &directory) {
    // Failures to open or sync the folder are ignored.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}


std::unique_ptr<ChunkSource> open_file_source(const std::string &path, std::uint64_t offset,
                                              std::uint64_t &size, Result &error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer. It is cleared below once
    // the file is known to be regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = local_failure(errno, "cannot read " + shown(path), true);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = local_failure(errno, "cannot read " + shown(path), true);
        ::close(fd);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = Result::error(ErrorKind::usage, shown(path) + " is a folder (use -r for a tree)");
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = Result::error(ErrorKind::usage, shown(path) + " is not a regular file (use - to read standard input)");
        ::close(fd);
        return nullptr;
    }
    // The file is regular: reads do not wait.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // An offset equal to the size is allowed and gives a source of 0 bytes.
    if (offset > file_size) {
        error = Result::error(ErrorKind::usage, "offset " + std::to_string(offset) + " is beyond the end of " +
                                                    shown(path) + " (" + size_words(file_size) + ")");
        ::close(fd);
        return nullptr;
    }
    if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        error = local_failure(errno, "cannot seek in " + shown(path), false);
        ::close(fd);
        return nullptr;
    }
    // A 100-byte file read from offset 40 reports 60.
    size = file_size - offset;
    return std::make_unique<FileSource>(fd, path, true);
}

std::unique_ptr<ChunkSource> open_stdin_source() {
    return std::make_unique<FileSource>(STDIN_FILENO, "standard input", false);
}

std::unique_ptr<ChunkSource> open_tree_source(const std::string &directory, std::uint64_t &size,
                                              Result &error, const std::vector<LocalTreeFile> &omit) {
    struct stat st {};
    // stat follows links, so a link to a folder is read as that folder.
    if (::stat(directory.c_str(), &st) != 0) {
        error = local_failure(errno, "cannot read " + shown(directory), true);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = Result::error(ErrorKind::usage, shown(directory) + " is not a folder (leave out -r for a file)");
        return nullptr;
    }
    std::string unloaded;
    const TreeLibrary *trees = tree_library(unloaded);
    if (trees == nullptr) {
        error = Result::error(ErrorKind::failed, "cannot read the tree " + shown(directory) + ": " + unloaded);
        return nullptr;
    }
    std::uint64_t stream_size = 0;
    // errno is cleared so that a failure which sets none is reported as EIO.
    errno = 0;
    std::vector<wgz_dir_omission> omissions;
    omissions.reserve(omit.size());
    // The omissions borrow omit's strings, which outlive the open call below.
    for (const LocalTreeFile &file : omit)
        omissions.push_back({file.relative.c_str(), file.size, file.mtime.tv_sec, file.mtime.tv_nsec});
    // With nothing to omit the plain open is used, otherwise open_omitting; both report the
    // stream's size.
    const wgz_dir dir = omissions.empty()
                            ? trees->open(directory.c_str(), "r", 1000000, 1, 0, &stream_size)
                            : trees->open_omitting(directory.c_str(), 1000000, omissions.data(), omissions.size(),
                                                   &stream_size);
    if (!dir) {
        error = local_failure(errno ? errno : EIO, "cannot read the tree " + shown(directory), false);
        return nullptr;
    }
    size = stream_size;
    return std::make_unique<TreeSource>(*trees, dir, directory);
}

Result digest_file_start(const std::string &path, std::uint64_t bytes, Digest &digest) {
    // Hashes the first `bytes` of the file by offset with pread; for 600 KiB it reads 256, 256 and
    // 88 KiB.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return local_failure(errno, "cannot read " + shown(path), false);
    constexpr std::size_t kBlock = 256 * 1024;
    std::vector<std::uint8_t> block(kBlock);
    Result r;
    for (std::uint64_t at = 0; at < bytes;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - at));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // End of file before `bytes` were read means the file has shrunk.
        if (n <= 0) {
            r = n < 0 ? local_failure(errno, "cannot read " + shown(path), false)
                      : Result::error(ErrorKind::failed, shown(path) + " is shorter than it was");
            break;
        }
        digest.update(block.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return r;
}

std::string partial_name(const std::string &path) {
    // "/a/b.txt" gives "/a/.b.txt.zem-partial", and "/x" gives "/.x.zem-partial".
    const std::string parent = parent_of(path);
    return (parent == "/" ? "" : parent) + "/." + base_of(path) + ".zem-partial";
}

std::unique_ptr<ChunkSink> partial_file_sink(const std::string &path, bool resume, std::uint64_t &have,
                                             Result &error, CommitBatch *batch) {
    const std::string partial = partial_name(path);
    bool created = false;
    const int fd = open_partial(partial, created, error);
    if (fd < 0) return nullptr;
    struct stat st {};
    ::fstat(fd, &st);
    // have is the part's size when resuming and 0 otherwise. The file counts as made by this
    // retrieve when it was created now or is empty.
    have = resume ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Opened to append: with --resume writing goes on at its end; without,
    // the file is emptied first.
    return std::make_unique<PartialFileSink>(fd, partial, path, have, created || st.st_size == 0, !resume, batch);
}

std::unique_ptr<ChunkSink> append_file_sink(const std::string &path, bool keep_on_failure, std::uint64_t &have,
                                            Result &error) {
    struct stat st {};
    // The path is checked before opening so a non-regular file is refused. Whether it existed
    // decides whether an abort removes it.
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) {
        error = Result::error(ErrorKind::usage, shown(path) + " is not a regular file");
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = local_failure(errno, "cannot write " + shown(path), false);
        return nullptr;
    }
    if (::fstat(fd, &st) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only EWOULDBLOCK from the lock means another zem holds it; other errors are reported as
        // write failures.
        error = errno == EWOULDBLOCK ? Result::error(ErrorKind::failed, "another zem is writing " + shown(path))
                                     : local_failure(errno, "cannot write " + shown(path), false);
        ::close(fd);
        return nullptr;
    }
    have = static_cast<std::uint64_t>(st.st_size);
    return std::make_unique<AppendFileSink>(fd, path, existed, have, keep_on_failure);
}

std::unique_ptr<ChunkSink> stream_sink(const std::string &path, int descriptor, Result &error) {
    if (descriptor >= 0) {
        // F_GETFL only checks that the descriptor is open; a closed one fails here rather than at
        // the first write.
        if (::fcntl(descriptor, F_GETFL) < 0) {
            error = local_failure(errno, "cannot write " + shown(path), false);
            return nullptr;
        }
        return std::make_unique<StreamSink>(descriptor, path, false);
    }
    // Opening a FIFO waits for a reader; a signal handler that interrupts the wait makes open fail
    // with EINTR.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Waiting for a FIFO's reader ends with a signal.
        error = errno == EINTR ? Result::error(ErrorKind::interrupted, "interrupted while " + shown(path) +
                                                                           " waited for a reader")
                               : local_failure(errno, "cannot write " + shown(path), false);
        return nullptr;
    }
    return std::make_unique<StreamSink>(fd, path, true);
}

std::unique_ptr<ChunkSink> tree_sink(const std::string &directory, bool existing, Result &error) {
    std::string unloaded;
    const TreeLibrary *trees = tree_library(unloaded);
    if (trees == nullptr) {
        error = Result::error(ErrorKind::failed, "cannot extract into " + shown(directory) + ": " + unloaded);
        return nullptr;
    }
    // The hidden folder lies where the tree will be: a rename puts it in place.
    const std::string folder = existing ? directory : parent_of(directory);
    const std::string name = existing ? "incoming" : base_of(directory);
    std::string work;
    for (int attempt = 0;; ++attempt) {
        work = temporary_name(folder, name);
        if (::mkdir(work.c_str(), 0777) == 0) break;
        // Only a name collision retries; at most 101 names are tried.
        if (errno != EEXIST || attempt == 100) {
            error = local_failure(errno, "cannot make a folder in " + shown(folder), false);
            return nullptr;
        }
    }
    std::uint64_t unused = 0;
    errno = 0;
    const wgz_dir dir = trees->open(work.c_str(), "w", 1000000, 0, 0, &unused);
    if (!dir) {
        error = local_failure(errno ? errno : EIO, "cannot extract into " + shown(directory), false);
        ::rmdir(work.c_str());
        return nullptr;
    }
    return std::make_unique<TreeSink>(*trees, dir, work, directory, existing);
}

bool local_file_size(const std::string &path, std::uint64_t &size) {
    struct stat st {};
    // stat follows links. A missing path or a non-regular file gives false and leaves size as it
    // was.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

} // namespace zem
