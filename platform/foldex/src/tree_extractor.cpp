#include "tree_extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "below.h"
#include "member_path.h"
#include "utf8_locale.h"
#include "corvel_io.h"

namespace foldex {
namespace {

// A tar end marker starts with one block of zeros.
constexpr int64_t kTarBlock = 512;

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive *)>;

std::string archive_reason(struct archive *a) {
    const char *reason = archive_error_string(a);
    return reason != nullptr ? reason : "unknown error";
}

std::string quoted(const char *name) {
    return std::string("\"") + (name != nullptr ? name : "") + "\"";
}

// The entry's times as futimens takes them; a time the archive does not
// give is left as the creation made it.
void entry_times(struct archive_entry *entry, EntryTimes &times) {
    times[0] = {0, UTIME_OMIT};
    times[1] = {0, UTIME_OMIT};
    if (archive_entry_atime_is_set(entry))
        times[0] = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
    if (archive_entry_mtime_is_set(entry))
        times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return corvel::io().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and its missing parents, as mkdir -p does.
bool make_directories(const std::string &path, int &error_number) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (corvel::io().mkdir(prefix.c_str(), 0777) != 0) {
            const int mkdir_error = errno;
            if (!is_directory(prefix)) {
                error_number = mkdir_error == EEXIST ? ENOTDIR : mkdir_error;
                return false;
            }
        }
        if (slash == std::string::npos)
            return true;
    }
}

}  // namespace

std::unique_ptr<TreeExtractor> TreeExtractor::open(const std::string &directory, size_t capacity,
                                                   std::string &error, int &error_number) {
    if (directory.empty()) {
        error_number = EINVAL;
        error = "no destination directory";
        return nullptr;
    }
    if (!make_directories(directory, error_number)) {
        error = "cannot create " + directory + ": " + std::strerror(error_number);
        return nullptr;
    }
    UniqueFd destination(corvel::io().open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (destination.get() < 0) {
        error_number = errno;
        error = "cannot open " + directory + ": " + std::strerror(error_number);
        return nullptr;
    }
    return start(std::move(destination), capacity, error, error_number);
}

std::unique_ptr<TreeExtractor> TreeExtractor::open_at(int directory_fd, const std::string &root, size_t capacity,
                                                      std::string &error, int &error_number) {
    UniqueFd destination(fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
    struct stat held {};
    if (destination.get() < 0 || corvel::io().fstat(destination.get(), &held) != 0) {
        error_number = errno;
        error = "cannot use " + root + ": " + std::strerror(error_number);
        return nullptr;
    }
    if (!S_ISDIR(held.st_mode)) {
        error_number = ENOTDIR;
        error = root + " is not a directory";
        return nullptr;
    }
    return start(std::move(destination), capacity, error, error_number);
}

std::unique_ptr<TreeExtractor> TreeExtractor::start(UniqueFd destination, size_t capacity, std::string &error,
                                                    int &error_number) {
    std::unique_ptr<TreeExtractor> extractor(new TreeExtractor(std::move(destination), capacity));
    try {
        extractor->worker_ = std::thread(&TreeExtractor::run, extractor.get());
    } catch (const std::system_error &failure) {
        error_number = failure.code().value();
        error = std::string("cannot start the extraction thread: ") + failure.what();
        return nullptr;
    }
    return extractor;
}

TreeExtractor::TreeExtractor(UniqueFd destination, size_t capacity)
    : disk_(std::move(destination)), queue_(capacity) {}

TreeExtractor::~TreeExtractor() { finish(); }

bool TreeExtractor::write(const char *data, size_t size) {
    if (input_ended_) {
        set_error("bytes were written after the end of the input");
        return false;
    }
    if (outcome_.load() == Outcome::failed)
        return false;
    if (!queue_.push(data, size) && outcome_.load() != Outcome::succeeded)
        return false;
    accepted_ += size;
    return true;
}

bool TreeExtractor::finish() {
    if (!input_ended_) {
        input_ended_ = true;
        queue_.end_input();
    }
    if (worker_.joinable())
        worker_.join();
    return outcome_.load() == Outcome::succeeded;
}

std::string TreeExtractor::error() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return error_;
}

void TreeExtractor::set_error(const std::string &what) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (error_.empty())
        error_ = what;
}

void TreeExtractor::run() noexcept {
    if (locale_t utf8 = utf8_locale())
        uselocale(utf8);
    bool extracted = false;
    try {
        std::string failure;
        extracted = extract_all(failure);
        if (!extracted)
            set_error(failure);
    } catch (const std::exception &failure) {
        try {
            set_error(std::string("the extraction failed: ") + failure.what());
        } catch (...) {
        }
    }
    // The outcome is set before the queue stops, so that a producer that
    // finds the queue stopped also finds the outcome.
    outcome_.store(extracted ? Outcome::succeeded : Outcome::failed);
    queue_.stop();
}

long TreeExtractor::next_input(struct archive *, void *self, const void **buffer) {
    auto *extractor = static_cast<TreeExtractor *>(self);
    if (!extractor->queue_.pop(extractor->input_chunk_)) {
        extractor->input_chunk_.clear();
        *buffer = nullptr;
        return 0;
    }
    *buffer = extractor->input_chunk_.data();
    return static_cast<long>(extractor->input_chunk_.size());
}

bool TreeExtractor::extract_all(std::string &failure) {
    ArchivePtr in(archive_read_new(), &archive_read_free);
    if (in == nullptr) {
        failure = "out of memory";
        return false;
    }
    archive_read_support_format_tar(in.get());
    if (archive_read_open(in.get(), this, nullptr, &TreeExtractor::next_input, nullptr) != ARCHIVE_OK) {
        failure = "the input is not a tar archive: " + archive_reason(in.get());
        return false;
    }
    // Where the last entry ended; libarchive also reports the end of the
    // input there as the end of the archive, so the end marker is checked
    // by the bytes that its reading consumed.
    int64_t entry_end = 0;
    bool extracted = true;
    for (;;) {
        struct archive_entry *entry = nullptr;
        const int result = archive_read_next_header(in.get(), &entry);
        if (result == ARCHIVE_EOF) {
            if (archive_filter_bytes(in.get(), 0) < entry_end + kTarBlock) {
                failure = "the archive is truncated: the input ended before its end marker";
                extracted = false;
            }
            break;
        }
        // A warning leaves a usable entry, typically a name that is not
        // valid UTF-8 and comes as its raw bytes; the entry is checked as
        // any other.
        if (result != ARCHIVE_OK && result != ARCHIVE_WARN) {
            failure = "the archive is damaged: " + archive_reason(in.get());
            extracted = false;
            break;
        }
        if (!extract_entry(in.get(), entry, failure)) {
            extracted = false;
            break;
        }
        entry_end = archive_filter_bytes(in.get(), 0);
    }
    // The directories get their modes and times after a failure too; only
    // a whole extraction puts its waiting files in place and is synced.
    const std::string problem = disk_.complete(extracted);
    if (extracted && !problem.empty()) {
        failure = "cannot complete the extraction: " + problem;
        return false;
    }
    return extracted;
}

bool TreeExtractor::extract_entry(struct archive *in, struct archive_entry *entry, std::string &failure) {
    const char *name = archive_entry_pathname(entry);
    const MemberPath path = check_member_path(name);
    if (!path.valid) {
        failure = "refused entry " + quoted(name) + ": the name " + path.problem;
        return false;
    }
    const mode_t type = archive_entry_filetype(entry);
    const char *hard_link = archive_entry_hardlink(entry);
    if (path.relative.empty()) {
        // "./" stands for the destination, which exists already.
        if (type == AE_IFDIR && hard_link == nullptr) {
            if (archive_read_data_skip(in) == ARCHIVE_OK)
                return true;
            failure = "the archive is damaged: " + archive_reason(in);
            return false;
        }
        failure = "refused entry " + quoted(name) + ": it would replace the destination";
        return false;
    }
    // A FIFO or a device would make whoever opens it later wait or reach a
    // driver: only directories, regular files and links are extracted.
    if (hard_link == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        failure = "refused entry " + quoted(name) + ": FIFOs, sockets and devices are not extracted";
        return false;
    }
    if (path.relative.size() >= PATH_MAX) {
        failure = "refused entry " + quoted(name) + ": the path is too long";
        return false;
    }
    if (type != AE_IFDIR && directories_.count(path.relative) != 0) {
        failure = "refused entry " + quoted(name) + ": it would replace a directory of the archive";
        return false;
    }
    // A file of this name or one on its way may wait in the batch: the
    // entry meets what the archive put there.
    if (disk_.depends_on_batch(path.relative) && !put_batch_in_place(failure))
        return false;
    const std::string shown = quoted(name);
    // Set-user-ID and set-group-ID bits from a requester are not kept.
    const mode_t mode = archive_entry_perm(entry) & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    EntryTimes times;
    entry_times(entry, times);
    PendingFile file;
    // A link that carries data gets its name once the data is in place.
    std::string link_after_data;
    std::string problem;
    if (hard_link != nullptr) {
        const MemberPath target = check_member_path(hard_link);
        const bool carries_data = archive_entry_size(entry) > 0;
        if (!target.valid)
            problem = "the target " + target.problem;
        else if (target.relative.empty())
            problem = "the target is the destination itself";
        else if (target.relative.size() >= PATH_MAX)
            problem = "the target path is too long";
        // The target may wait in the batch: it takes its name first.
        else if (disk_.depends_on_batch(target.relative) && !put_batch_in_place(failure))
            return false;
        else
            problem = disk_.check_link_target(target.relative, carries_data);
        if (!problem.empty()) {
            failure = "refused hard link " + shown + " to " + quoted(hard_link) + ": " + problem;
            return false;
        }
        if (carries_data) {
            problem = disk_.replace_link_target(target.relative, file);
            link_after_data = target.relative;
        } else {
            problem = disk_.make_hard_link(path.relative, target.relative);
        }
    } else if (type == AE_IFDIR) {
        problem = disk_.make_directory(path.relative, mode, times);
        if (problem.empty())
            directories_.insert(path.relative);
    } else if (type == AE_IFLNK) {
        const char *target = archive_entry_symlink(entry);
        problem = disk_.make_symlink(path.relative, target != nullptr ? target : "", times);
    } else {
        problem = disk_.create_file(path.relative, file);
    }
    if (!problem.empty()) {
        failure = "cannot extract " + shown + ": " + problem;
        return false;
    }
    if (!file.is_open()) {
        if (archive_read_data_skip(in) == ARCHIVE_OK)
            return true;
        failure = "the archive is damaged: " + archive_reason(in);
        return false;
    }
    // A failure from here on removes the file's temporary name with it.
    if (!write_data(in, file.fd(), shown, failure))
        return false;
    problem = disk_.complete_file(file, archive_entry_size(entry), mode, times);
    if (!problem.empty()) {
        failure = "cannot complete " + shown + ": " + problem;
        return false;
    }
    // The batch goes in place when it is full, and before a link names
    // the data that waits in it.
    if ((!link_after_data.empty() || disk_.batch_full()) && !put_batch_in_place(failure))
        return false;
    if (!link_after_data.empty()) {
        problem = disk_.make_hard_link(path.relative, link_after_data);
        if (!problem.empty()) {
            failure = "cannot extract " + shown + ": " + problem;
            return false;
        }
    }
    return true;
}

bool TreeExtractor::put_batch_in_place(std::string &failure) {
    const std::string problem = disk_.put_batch_in_place();
    if (problem.empty())
        return true;
    failure = "cannot complete " + problem;
    return false;
}

bool TreeExtractor::write_data(struct archive *in, int fd, const std::string &name, std::string &failure) {
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int result = archive_read_data_block(in, &block, &size, &offset);
        if (result == ARCHIVE_EOF)
            return true;
        if (result != ARCHIVE_OK) {
            failure = "cannot read the data of " + name + ": " + archive_reason(in);
            return false;
        }
        const char *bytes = static_cast<const char *>(block);
        while (size > 0) {
            const ssize_t written = corvel::io().pwrite(fd, bytes, size, offset);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                failure = "cannot write " + name + ": " + std::strerror(written < 0 ? errno : ENOSPC);
                return false;
            }
            bytes += written;
            size -= static_cast<size_t>(written);
            offset += written;
        }
    }
}

}  // namespace foldex
