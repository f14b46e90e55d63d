// The C interface of the directory streams.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foldex.h"
#include "tree_archive_reader.h"
#include "tree_extractor.h"

namespace {

// The queue of a write-mode stream holds about two blocks of the hint.
constexpr size_t kMinimumQueue = 64 * 1024;
// With a block_hint of 1000000 the queue holds 2000000 bytes; a hint of 10000 still gets 64 KiB.
constexpr size_t kMaximumQueue = 16 * 1024 * 1024;
// Used for a block_hint of 0 or below.
constexpr size_t kDefaultQueue = 2 * 1000 * 1000;

// Why the last wgzDirOpen on a thread failed, in a block of that thread's
// under a key. Not a thread_local: in a library loaded at run time that is
// made with malloc at its first use, and the C library ends the process
// when that fails.
pthread_key_t open_error_key;
// False when pthread_key_create failed; reasons are then neither kept nor shown, and open_error
// returns "".
bool open_error_keyed = false;
pthread_once_t open_error_once = PTHREAD_ONCE_INIT;
// Stands for a reason that could not be kept for want of memory.
char unkept_reason[] = "out of memory (the reason could not be kept)";

// The static unkept_reason is never freed, so it can stand in any thread's slot.
void free_reason(void *reason) {
    if (reason != unkept_reason)
        std::free(reason);
}

// Runs once per process through pthread_once.
void make_open_error_key() { open_error_keyed = pthread_key_create(&open_error_key, free_reason) == 0; }

// Keeps why (null: nothing) as this thread's reason.
void keep_open_error(const char *why) noexcept {
    pthread_once(&open_error_once, make_open_error_key);
    if (!open_error_keyed)
        return;
    // A failed strdup keeps the static unkept_reason, so the thread still learns that an open
    // failed.
    char *copy = why == nullptr ? nullptr : strdup(why);
    if (why != nullptr && copy == nullptr)
        copy = unkept_reason;
    void *old = pthread_getspecific(open_error_key);
    // On failure the new copy is dropped and the old reason stays in place.
    if (pthread_setspecific(open_error_key, copy) != 0) {
        free_reason(copy);
        return;
    }
    // The old reason is freed only after the new one is stored.
    free_reason(old);
}

const char *open_error() noexcept {
    pthread_once(&open_error_once, make_open_error_key);
    // The pointer stays valid until this thread keeps another reason.
    const char *kept = open_error_keyed ? static_cast<const char *>(pthread_getspecific(open_error_key)) : nullptr;
    return kept != nullptr ? kept : "";
}

// Exactly one of reader and extractor is set on any handle that open_stream hands out.
struct DirStream {
    std::unique_ptr<foldex::TreeArchiveReader> reader;
    std::unique_ptr<foldex::TreeExtractor> extractor;
    // A call that did not fit the stream's mode.
    std::string misuse;
    // What wgzDirError handed out last.
    std::string shown_error;
};

// A handle is the DirStream pointer itself, cast back.
DirStream *from_handle(wgz_dir dir) { return reinterpret_cast<DirStream *>(dir); }

size_t queue_capacity(int block_hint) {
    if (block_hint <= 0)
        return kDefaultQueue;
    // Example: a hint of 10000000 asks for 20000000 and is cut to 16 MiB.
    return std::clamp(2 * static_cast<size_t>(block_hint), kMinimumQueue, kMaximumQueue);
}

// Keeps why for wgzDirError(0) on this thread and sets errno last, so that nothing called before
// can change it.
wgz_dir refuse_open(const std::string &why, int error_number) {
    keep_open_error(why.c_str());
    errno = error_number;
    return 0;
}

// Only the first misuse is kept; an allocation failure while keeping it is swallowed, and -1 is
// still returned.
int note_misuse(DirStream *stream, const char *what) {
    try {
        if (stream->misuse.empty())
            stream->misuse = what;
    } catch (...) {
    }
    return -1;
}

// Only the low 32 bits are kept: 0x100000010 is stored as 0x10.
void store_position(uint32_t *position, uint64_t value) {
    if (position != nullptr)
        *position = static_cast<uint32_t>(value);
}

// Opens a stream on the directory at directory_fd, or (fd -1) at the path;
// a read-mode one leaves out the files of omissions.
wgz_dir open_stream(int directory_fd, const char *directory, const char *mode, int block_hint, int recurse,
                    int flags, uint64_t *size, const wgz_dir_omission *omit = nullptr, size_t omit_count = 0) {
    (void)flags;
    if (mode == nullptr)
        return refuse_open("no directory or mode given", EINVAL);
    // "rb" and "wb" are accepted as "r" and "w".
    const bool reading = std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rb") == 0;
    const bool writing = std::strcmp(mode, "w") == 0 || std::strcmp(mode, "wb") == 0;
    if (!reading && !writing)
        return refuse_open(std::string("unknown mode \"") + mode + "\"", EINVAL);
    try {
        std::string error;
        int error_number = 0;
        auto stream = std::make_unique<DirStream>();
        if (reading) {
            std::vector<foldex::Omission> omissions;
            omissions.reserve(omit_count);
            for (size_t i = 0; i < omit_count; ++i)
                omissions.push_back({omit[i].relative, omit[i].size, omit[i].mtime_sec, omit[i].mtime_nsec});
            // A descriptor of 0 or more chooses the descriptor-based open; open_stream is given -1
            // to open by path.
            stream->reader = directory_fd >= 0
                                 ? foldex::TreeArchiveReader::open_at(directory_fd, directory, recurse != 0, error,
                                                                      error_number, omissions)
                                 : foldex::TreeArchiveReader::open(directory, recurse != 0, error, error_number,
                                                                   omissions);
            if (stream->reader == nullptr)
                return refuse_open(error, error_number);
            // The reader fixes the exact stream size at open, so it can be reported before any
            // read.
            if (size != nullptr)
                *size = stream->reader->size();
        } else {
            const size_t capacity = queue_capacity(block_hint);
            stream->extractor =
                directory_fd >= 0
                    ? foldex::TreeExtractor::open_at(directory_fd, directory, capacity, error, error_number)
                    : foldex::TreeExtractor::open(directory, capacity, error, error_number);
            if (stream->extractor == nullptr)
                return refuse_open(error, error_number);
        }
        // Success clears the thread's earlier reason, so wgzDirError(0) shows "" again.
        keep_open_error(nullptr);
        // Ownership passes to the caller; only wgzDirClose deletes it.
        return reinterpret_cast<wgz_dir>(stream.release());
    } catch (const std::bad_alloc &) {
        return refuse_open("out of memory", ENOMEM);
    } catch (const std::exception &failure) {
        // Any other exception ends the open with its text as the reason and EIO.
        return refuse_open(failure.what(), EIO);
    }
}

}  // namespace

extern "C" {

wgz_dir wgzDirOpen(const char *directory, const char *mode, int block_hint, int recurse, int flags,
                   uint64_t *size) {
    if (directory == nullptr || *directory == '\0')
        return refuse_open("no directory or mode given", EINVAL);
    return open_stream(-1, directory, mode, block_hint, recurse, flags, size);
}

wgz_dir wgzDirOpenAt(int directory_fd, const char *name, const char *mode, int block_hint, int recurse,
                     int flags, uint64_t *size) {
    if (directory_fd < 0)
        return refuse_open("no directory descriptor given", EBADF);
    // name is only used in error texts; a null one becomes "the directory".
    return open_stream(directory_fd, name != nullptr ? name : "the directory", mode, block_hint, recurse, flags,
                       size);
}

wgz_dir wgzDirOpenOmitting(const char *directory, int block_hint, const wgz_dir_omission *omit, size_t count,
                           uint64_t *size) {
    if (directory == nullptr || *directory == '\0')
        return refuse_open("no directory given", EINVAL);
    if (count > 0 && omit == nullptr)
        return refuse_open("no files to leave out given", EINVAL);
    // Every path is checked before anything is opened, so a bad entry fails the open without
    // touching the tree.
    for (size_t i = 0; i < count; ++i)
        if (omit[i].relative == nullptr)
            return refuse_open("a file to leave out has no path", EINVAL);
    // Always a recursive read stream, whatever a plain wgzDirOpen would be given.
    return open_stream(-1, directory, "r", block_hint, 1, 0, size, omit, count);
}

int wgzDirRead(wgz_dir dir, void *buffer, int count, uint32_t *position) {
    DirStream *stream = from_handle(dir);
    if (stream == nullptr)
        return -1;
    if (stream->reader == nullptr)
        return note_misuse(stream, "wgzDirRead on a stream opened for writing");
    // A count of 0 with a null buffer passes and reads nothing.
    if (count < 0 || (count > 0 && buffer == nullptr))
        return note_misuse(stream, "wgzDirRead without a buffer");
    try {
        const long got = stream->reader->read(static_cast<char *>(buffer), static_cast<size_t>(count));
        // The position is stored even when the read fails.
        store_position(position, stream->reader->position());
        return static_cast<int>(got);
    } catch (const std::bad_alloc &) {
        return note_misuse(stream, "out of memory");
    }
}

int wgzDirWrite(wgz_dir dir, const void *buffer, int count, uint32_t *position) {
    DirStream *stream = from_handle(dir);
    if (stream == nullptr)
        return -1;
    if (stream->extractor == nullptr)
        return note_misuse(stream, "wgzDirWrite on a stream opened for reading");
    if (count < 0 || (count > 0 && buffer == nullptr))
        return note_misuse(stream, "wgzDirWrite without a buffer");
    try {
        const bool accepted = stream->extractor->write(static_cast<const char *>(buffer), static_cast<size_t>(count));
        // The accepted count is reported even for a refused write, so the caller sees how far the
        // stream got.
        store_position(position, stream->extractor->accepted());
        if (!accepted)
            return -1;
        // The caller's count is returned, not a count of bytes on disk; wgzDirFinish alone tells
        // that.
        return count;
    } catch (const std::bad_alloc &) {
        return note_misuse(stream, "out of memory");
    }
}

int wgzDirFinish(wgz_dir dir) {
    DirStream *stream = from_handle(dir);
    if (stream == nullptr)
        return -1;
    if (stream->extractor != nullptr)
        return stream->extractor->finish() ? 0 : -1;
    // A read stream is checked only for an earlier failed read; a misuse noted on it does not fail
    // the finish.
    return stream->reader->failed() ? -1 : 0;
}

const char *wgzDirError(wgz_dir dir) {
    DirStream *stream = from_handle(dir);
    if (stream == nullptr)
        return open_error();
    try {
        if (stream->extractor != nullptr)
            stream->shown_error = stream->extractor->error();
        else
            stream->shown_error = stream->reader->error();
        // A misuse is shown only while the stream itself reports no error.
        if (stream->shown_error.empty())
            stream->shown_error = stream->misuse;
    } catch (const std::bad_alloc &) {
        // A string literal, so it needs no storage of the handle's.
        return "out of memory";
    }
    return stream->shown_error.c_str();
}

int wgzDirClose(wgz_dir dir) {
    DirStream *stream = from_handle(dir);
    if (stream == nullptr)
        return -1;
    // The finish runs before the delete, so its result comes from the live stream and is returned
    // after the release.
    const int result = wgzDirFinish(dir);
    delete stream;
    return result;
}

}  // extern "C"
