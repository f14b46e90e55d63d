#include "tree_archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "utf8_locale.h"
#include "corvel_io.h"

namespace foldex {
namespace {

// How much of a file one production step reads.
constexpr size_t kFilePiece = 64 * 1024;
constexpr uint64_t kTarBlock = 512;

using ArchiveWriteCallback = la_ssize_t (*)(struct archive *, void *, const void *, size_t);

// A tar writer whose output is exactly the tar records: no blocking and no
// padding of the last block. The pax writer adds an extended header only to
// an entry that a plain ustar header cannot hold; the ustar writer makes the
// same header for the others at a fraction of the cost (no copy of the entry).
struct archive *new_tar_writer(void *client, ArchiveWriteCallback callback, bool ustar, std::string &error) {
    struct archive *writer = archive_write_new();
    if (writer == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    const int format =
        ustar ? archive_write_set_format_ustar(writer) : archive_write_set_format_pax_restricted(writer);
    if (format != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(writer, 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer, 1) != ARCHIVE_OK ||
        archive_write_open(writer, client, nullptr, callback, nullptr) != ARCHIVE_OK) {
        const char *reason = archive_error_string(writer);
        error = std::string("cannot set up the tar writer: ") + (reason ? reason : "unknown error");
        archive_write_free(writer);
        return nullptr;
    }
    return writer;
}

bool printable_ascii(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Whether the entry's header is one ustar header that the pax writer would
// write unchanged: a short ASCII name (a folder's gains a '/'), a short
// ASCII link text, and numbers below those from which the pax writer adds
// an extended header (ids from 2^18, sizes from 2^33, times from 2^31 - 1).
// Anything else goes through the pax writer.
bool plain_ustar(const TreeEntry &entry) {
    constexpr size_t kName = 99;  // of the 100 bytes, one for a folder's '/'
    constexpr uint64_t kIds = uint64_t{1} << 18;
    constexpr uint64_t kSize = uint64_t{1} << 33;
    return entry.relative.size() < kName && printable_ascii(entry.relative) &&
           entry.link_target.size() < kName && printable_ascii(entry.link_target) && entry.uid < kIds &&
           entry.gid < kIds && entry.size < kSize && entry.mtime >= 0 && entry.mtime < 0x7fffffff;
}

// What a plain entry adds to the stream: its header and its data padded to
// whole blocks.
uint64_t plain_ustar_length(const TreeEntry &entry) {
    return kTarBlock + (entry.size + kTarBlock - 1) / kTarBlock * kTarBlock;
}

void describe(struct archive_entry *header, const TreeEntry &entry) {
    archive_entry_clear(header);
    archive_entry_copy_pathname(header, entry.relative.c_str());
    archive_entry_set_mode(header, entry.mode);
    archive_entry_set_uid(header, entry.uid);
    archive_entry_set_gid(header, entry.gid);
    archive_entry_set_mtime(header, entry.mtime, entry.mtime_nsec);
    archive_entry_set_size(header, static_cast<la_int64_t>(entry.size));
    if (S_ISLNK(entry.mode))
        archive_entry_copy_symlink(header, entry.link_target.c_str());
}

std::string archive_reason(struct archive *a) {
    const char *reason = a != nullptr ? archive_error_string(a) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}

la_ssize_t count_bytes(struct archive *, void *total, const void *, size_t length) {
    *static_cast<uint64_t *>(total) += length;
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::unique_ptr<TreeArchiveReader> TreeArchiveReader::open(const std::string &directory, bool recurse,
                                                           std::string &error, int &error_number,
                                                           const std::vector<Omission> &omissions) {
    std::string root = directory;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    UniqueFd fd(corvel::io().open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.get() < 0) {
        error_number = errno;
        if (error_number == ENOTDIR)
            error = root + " is not a directory";
        else
            error = "cannot examine " + root + ": " + std::strerror(error_number);
        return nullptr;
    }
    return open_at(fd.get(), root, recurse, error, error_number, omissions);
}

std::unique_ptr<TreeArchiveReader> TreeArchiveReader::open_at(int directory_fd, const std::string &root,
                                                              bool recurse, std::string &error,
                                                              int &error_number,
                                                              const std::vector<Omission> &omissions) {
    UniqueFd fd(fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (fd.get() < 0 || corvel::io().fstat(fd.get(), &st) != 0) {
        error_number = errno;
        error = "cannot examine " + root + ": " + std::strerror(error_number);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        error_number = ENOTDIR;
        error = root + " is not a directory";
        return nullptr;
    }
    std::vector<TreeEntry> entries;
    if (!list_tree(fd.get(), root, recurse, entries, error, error_number))
        return nullptr;
    leave_out(entries, omissions);
    std::unique_ptr<TreeArchiveReader> reader(new TreeArchiveReader(std::move(fd), root, std::move(entries)));
    Utf8LocaleScope utf8;
    if (!reader->measure(error) || !reader->start_writer()) {
        if (error.empty())
            error = reader->error_;
        error_number = EIO;
        return nullptr;
    }
    return reader;
}

TreeArchiveReader::TreeArchiveReader(UniqueFd root_fd, std::string root, std::vector<TreeEntry> entries)
    : root_fd_(std::move(root_fd)), root_(std::move(root)), entries_(std::move(entries)) {}

TreeArchiveReader::~TreeArchiveReader() {
    close_file();
    release_writer();
}

// The dry pass: a plain entry's length is counted, the others' headers go
// through the pax writer into a counting sink, which pads each file's data
// with zeros of the same count and adds the end marker.
bool TreeArchiveReader::measure(std::string &error) {
    uint64_t total = 0;
    struct archive *counter = new_tar_writer(&total, &count_bytes, false, error);
    if (counter == nullptr)
        return false;
    struct archive_entry *header = archive_entry_new();
    bool measured = header != nullptr;
    if (!measured)
        error = "out of memory";
    for (size_t i = 0; measured && i < entries_.size(); ++i) {
        if (plain_ustar(entries_[i])) {
            total += plain_ustar_length(entries_[i]);
            continue;
        }
        describe(header, entries_[i]);
        if (archive_write_header(counter, header) < ARCHIVE_WARN ||
            archive_write_finish_entry(counter) < ARCHIVE_WARN) {
            error = "cannot archive " + join_path(root_, entries_[i].relative) + ": " + archive_reason(counter);
            measured = false;
        }
    }
    if (measured && archive_write_close(counter) != ARCHIVE_OK) {
        error = "cannot end the archive: " + archive_reason(counter);
        measured = false;
    }
    if (header != nullptr)
        archive_entry_free(header);
    archive_write_free(counter);
    size_ = total;
    return measured;
}

bool TreeArchiveReader::start_writer() {
    std::string error;
    header_ = archive_entry_new();
    if (header_ == nullptr)
        return fail("out of memory");
    writer_ = new_tar_writer(this, &TreeArchiveReader::collect, false, error);
    if (writer_ == nullptr)
        return fail(error);
    plain_writer_ = new_tar_writer(this, &TreeArchiveReader::collect, true, error);
    if (plain_writer_ == nullptr)
        return fail(error);
    file_buffer_.resize(kFilePiece);
    return true;
}

long TreeArchiveReader::read(char *buffer, size_t count) {
    if (state_ == State::failed)
        return -1;
    Utf8LocaleScope utf8;
    size_t filled = 0;
    while (filled < count) {
        if (pending_offset_ < pending_.size()) {
            const size_t take = std::min(count - filled, pending_.size() - pending_offset_);
            std::memcpy(buffer + filled, pending_.data() + pending_offset_, take);
            pending_offset_ += take;
            filled += take;
            continue;
        }
        pending_.clear();
        pending_offset_ = 0;
        if (state_ == State::ended)
            break;
        out_ = buffer + filled;
        out_room_ = count - filled;
        const bool produced = produce();
        filled = count - out_room_;
        out_ = nullptr;
        out_room_ = 0;
        if (!produced)
            return -1;
    }
    delivered_ += filled;
    return static_cast<long>(filled);
}

// Adds the next bytes of the stream to the pending buffer, or ends it.
bool TreeArchiveReader::produce() {
    if (file_fd_ >= 0)
        return file_left_ > 0 ? copy_file_piece() : end_file();
    if (next_entry_ < entries_.size())
        return start_entry(entries_[next_entry_++]);
    return end_archive();
}

bool TreeArchiveReader::start_entry(const TreeEntry &entry) {
    const std::string path = join_path(root_, entry.relative);
    if (S_ISREG(entry.mode)) {
        // The file is opened before its header is written, so that a file
        // that has gone or changed fails the stream before its header.
        // Opened below the root without following a link, and without
        // waiting: one replaced by a FIFO or a device meanwhile is refused
        // by the check that follows, never read.
        const int fd = open_below(root_fd_.get(), entry.relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            const int error_number = errno;
            return fail_system("cannot open " + path, error_number);
        }
        file_fd_ = fd;
        file_entry_ = &entry;
        file_left_ = entry.size;
        file_end_seen_ = false;
        struct stat st {};
        if (corvel::io().fstat(fd, &st) != 0) {
            const int error_number = errno;
            return fail_system("cannot examine " + path, error_number);
        }
        if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != entry.size)
            return fail(path + " changed while the tree was archived (it had " +
                        std::to_string(entry.size) + " bytes, now " +
                        std::to_string(static_cast<uint64_t>(st.st_size)) + ")");
    }
    entry_writer_ = plain_ustar(entry) ? plain_writer_ : writer_;
    describe(header_, entry);
    if (archive_write_header(entry_writer_, header_) < ARCHIVE_WARN)
        return fail_archive("cannot archive " + path);
    return true;
}

bool TreeArchiveReader::copy_file_piece() {
    // The last piece asks for one byte more where the buffer has room: a
    // short answer then also tells that the file ends where it should,
    // without a read of its own.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(file_left_, file_buffer_.size()));
    const size_t asked = want < file_buffer_.size() ? want + 1 : want;
    // Where the read under way has the room, the piece is read straight
    // into it: the writer hands the same bytes on to collect, which then
    // only counts them.
    char *into = out_room_ >= asked ? out_ : file_buffer_.data();
    ssize_t got;
    do {
        got = corvel::io().read(file_fd_, into, asked);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int error_number = errno;
        return fail_system("cannot read " + join_path(root_, file_entry_->relative), error_number);
    }
    if (got == 0)
        return fail(join_path(root_, file_entry_->relative) + " became shorter while the tree was archived");
    if (static_cast<size_t>(got) > want)
        return fail(join_path(root_, file_entry_->relative) + " became longer while the tree was archived");
    if (archive_write_data(entry_writer_, into, static_cast<size_t>(got)) != got)
        return fail_archive("cannot archive " + join_path(root_, file_entry_->relative));
    file_left_ -= static_cast<uint64_t>(got);
    file_end_seen_ = file_left_ == 0 && asked > want;
    return true;
}

bool TreeArchiveReader::end_file() {
    const auto path = [this] { return join_path(root_, file_entry_->relative); };
    if (!file_end_seen_) {
        char extra;
        ssize_t got;
        do {
            got = corvel::io().read(file_fd_, &extra, 1);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const int error_number = errno;
            return fail_system("cannot read " + path(), error_number);
        }
        if (got > 0)
            return fail(path() + " became longer while the tree was archived");
    }
    close_file();
    if (archive_write_finish_entry(entry_writer_) < ARCHIVE_WARN)
        return fail_archive("cannot archive " + path());
    return true;
}

bool TreeArchiveReader::end_archive() {
    // The end marker comes from the pax writer alone.
    free_plain_writer();
    if (archive_write_close(writer_) != ARCHIVE_OK)
        return fail_archive("cannot end the archive");
    if (produced_ != size_)
        return fail("the stream came out at " + std::to_string(produced_) + " bytes instead of " +
                    std::to_string(size_));
    state_ = State::ended;
    return true;
}

la_ssize_t TreeArchiveReader::collect(struct archive *, void *self, const void *buffer, size_t length) {
    auto *reader = static_cast<TreeArchiveReader *>(self);
    if (reader->discarding_)
        return -1;
    // Never hand out more than the size the open announced.
    if (reader->produced_ + length > reader->size_) {
        reader->error_ = "the stream grew beyond the " + std::to_string(reader->size_) + " bytes announced";
        return -1;
    }
    const char *bytes = static_cast<const char *>(buffer);
    const size_t direct = std::min(length, reader->out_room_);
    // A file's piece read in place (copy_file_piece) is there already.
    if (direct > 0 && bytes != reader->out_)
        std::memcpy(reader->out_, bytes, direct);
    reader->out_ += direct;
    reader->out_room_ -= direct;
    reader->pending_.insert(reader->pending_.end(), bytes + direct, bytes + length);
    reader->produced_ += length;
    return static_cast<la_ssize_t>(length);
}

bool TreeArchiveReader::fail(const std::string &what) {
    if (error_.empty())
        error_ = what;
    state_ = State::failed;
    close_file();
    release_writer();
    pending_.clear();
    pending_offset_ = 0;
    return false;
}

bool TreeArchiveReader::fail_system(const std::string &what, int error_number) {
    return fail(what + ": " + std::strerror(error_number));
}

bool TreeArchiveReader::fail_archive(const std::string &what) {
    return fail(what + ": " + archive_reason(entry_writer_ != nullptr ? entry_writer_ : writer_));
}

void TreeArchiveReader::close_file() {
    if (file_fd_ >= 0) {
        corvel::io().close(file_fd_);
        file_fd_ = -1;
    }
}

// Freed while the stream refuses its bytes: its own end marker is dropped.
// (A writer marked failed instead would keep its output's state.)
void TreeArchiveReader::free_plain_writer() {
    if (plain_writer_ != nullptr) {
        const bool discarding = std::exchange(discarding_, true);
        archive_write_free(plain_writer_);
        discarding_ = discarding;
        plain_writer_ = nullptr;
    }
    entry_writer_ = writer_;
}

void TreeArchiveReader::release_writer() {
    free_plain_writer();
    entry_writer_ = nullptr;
    if (writer_ != nullptr) {
        discarding_ = true;
        archive_write_free(writer_);
        writer_ = nullptr;
    }
    if (header_ != nullptr) {
        archive_entry_free(header_);
        header_ = nullptr;
    }
}

}  // namespace foldex
