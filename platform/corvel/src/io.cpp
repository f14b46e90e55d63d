// The system-call table: each entry asks the call-fault switch first, then
// makes the POSIX call.
#include "corvel_io.h"
#include "internal.h"

#include <cerrno>
#include <type_traits>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The failure value of a call's return type: null for the pointer results (opendir, fdopendir,
// readdir), and -1 cast to the type otherwise, so one wrapper serves int, ssize_t and off_t calls
// alike.
template <class Result>
Result failed()
{
    if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
    } else {
        return static_cast<Result>(-1);
    }
}

// The POSIX call, unless the switch says this one fails.
template <class Call>
auto guarded(corvel_call call, Call &&real) -> decltype(real())
{
    // The fault is consulted before the real call, so a faulted call never reaches the kernel;
    // CORVEL_SHORT_TRANSFER means nothing outside reads and writes and turns into EIO here.
    if (auto error = corvel::take_call_fault(call)) {
        errno = *error == CORVEL_SHORT_TRANSFER ? EIO : *error;
        return failed<decltype(real())>();
    }
    return real();
}

// A read or a write: an armed short transfer moves half of what was asked.
template <class Call>
ssize_t transfer(corvel_call call, size_t size, Call &&real)
{
    if (auto error = corvel::take_call_fault(call)) {
        // Only a size of 2 or more can be halved into a positive amount; 10 bytes asked lets the
        // real call move at most 5, while 0 or 1 byte falls through to -1 with EIO.
        if (*error == CORVEL_SHORT_TRANSFER && size > 1) return real(size / 2);
        errno = *error == CORVEL_SHORT_TRANSFER ? EIO : *error;
        return -1;
    }
    return real(size);
}

// close and closedir: the descriptor goes whatever the answer, as in the
// kernel, so an armed failure still releases it.
template <class Call>
int releasing(corvel_call call, Call &&real)
{
    // The fault is taken first, then the real call always runs, so the descriptor or stream is
    // released; an armed errno then replaces whatever the real call returned.
    const auto error = corvel::take_call_fault(call);
    const int result = real();
    if (error) {
        errno = *error == CORVEL_SHORT_TRANSFER ? EIO : *error;
        return -1;
    }
    return result;
}

int io_open(const char *path, int flags, mode_t mode)
{
    // Each wrapper hands its arguments to a capturing lambda, which runs at most once and only
    // when no fault is taken.
    return guarded(CORVEL_CALL_OPEN, [&] { return ::open(path, flags, mode); });
}
int io_openat(int dir_fd, const char *path, int flags, mode_t mode)
{
    return guarded(CORVEL_CALL_OPENAT, [&] { return ::openat(dir_fd, path, flags, mode); });
}
int io_openat2(int dir_fd, const char *path, const struct open_how *how, size_t size)
{
#ifdef SYS_openat2
    // openat2 goes through syscall with the raw open_how and its size; the long result narrows to
    // int.
    return guarded(CORVEL_CALL_OPENAT2,
                   [&] { return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, how, size)); });
#else
    (void)dir_fd, (void)path, (void)how, (void)size;
    // Without the syscall number at build time the call reports ENOSYS, as an older kernel would,
    // and the fault switch is never consulted or counted.
    errno = ENOSYS;
    return -1;
#endif
}
int io_close(int fd)
{
    return releasing(CORVEL_CALL_CLOSE, [&] { return ::close(fd); });
}
int io_dup(int fd)
{
    return guarded(CORVEL_CALL_DUP, [&] { return ::dup(fd); });
}
ssize_t io_read(int fd, void *buffer, size_t size)
{
    // The read and write family go through transfer, so a short-transfer fault can cut the size
    // the kernel sees.
    return transfer(CORVEL_CALL_READ, size, [&](size_t n) { return ::read(fd, buffer, n); });
}
ssize_t io_pread(int fd, void *buffer, size_t size, off_t at)
{
    return transfer(CORVEL_CALL_PREAD, size, [&](size_t n) { return ::pread(fd, buffer, n, at); });
}
ssize_t io_write(int fd, const void *buffer, size_t size)
{
    return transfer(CORVEL_CALL_WRITE, size, [&](size_t n) { return ::write(fd, buffer, n); });
}
ssize_t io_pwrite(int fd, const void *buffer, size_t size, off_t at)
{
    return transfer(CORVEL_CALL_PWRITE, size, [&](size_t n) { return ::pwrite(fd, buffer, n, at); });
}
off_t io_lseek(int fd, off_t at, int whence)
{
    return guarded(CORVEL_CALL_LSEEK, [&] { return ::lseek(fd, at, whence); });
}
int io_fsync(int fd)
{
    return guarded(CORVEL_CALL_FSYNC, [&] { return ::fsync(fd); });
}
int io_syncfs(int fd)
{
    return guarded(CORVEL_CALL_SYNCFS, [&] { return ::syncfs(fd); });
}
int io_ftruncate(int fd, off_t size)
{
    return guarded(CORVEL_CALL_FTRUNCATE, [&] { return ::ftruncate(fd, size); });
}
int io_stat(const char *path, struct stat *status)
{
    return guarded(CORVEL_CALL_STAT, [&] { return ::stat(path, status); });
}
int io_lstat(const char *path, struct stat *status)
{
    return guarded(CORVEL_CALL_LSTAT, [&] { return ::lstat(path, status); });
}
int io_fstat(int fd, struct stat *status)
{
    return guarded(CORVEL_CALL_FSTAT, [&] { return ::fstat(fd, status); });
}
int io_fstatat(int dir_fd, const char *path, struct stat *status, int flags)
{
    return guarded(CORVEL_CALL_FSTATAT, [&] { return ::fstatat(dir_fd, path, status, flags); });
}
int io_statvfs(const char *path, struct statvfs *volume)
{
    return guarded(CORVEL_CALL_STATVFS, [&] { return ::statvfs(path, volume); });
}
int io_mkdir(const char *path, mode_t mode)
{
    return guarded(CORVEL_CALL_MKDIR, [&] { return ::mkdir(path, mode); });
}
int io_mkdirat(int dir_fd, const char *path, mode_t mode)
{
    return guarded(CORVEL_CALL_MKDIRAT, [&] { return ::mkdirat(dir_fd, path, mode); });
}
int io_unlink(const char *path)
{
    return guarded(CORVEL_CALL_UNLINK, [&] { return ::unlink(path); });
}
int io_unlinkat(int dir_fd, const char *path, int flags)
{
    return guarded(CORVEL_CALL_UNLINKAT, [&] { return ::unlinkat(dir_fd, path, flags); });
}
int io_renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    return guarded(CORVEL_CALL_RENAMEAT, [&] { return ::renameat(from_dir, from, to_dir, to); });
}
int io_linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    return guarded(CORVEL_CALL_LINKAT, [&] { return ::linkat(from_dir, from, to_dir, to, flags); });
}
int io_symlinkat(const char *target, int dir_fd, const char *path)
{
    return guarded(CORVEL_CALL_SYMLINKAT, [&] { return ::symlinkat(target, dir_fd, path); });
}
ssize_t io_readlinkat(int dir_fd, const char *path, char *buffer, size_t size)
{
    // readlinkat goes through guarded rather than transfer, so a short-transfer fault on it is
    // plain EIO, never a shortened buffer.
    return guarded(CORVEL_CALL_READLINKAT, [&] { return ::readlinkat(dir_fd, path, buffer, size); });
}
int io_fchmod(int fd, mode_t mode)
{
    return guarded(CORVEL_CALL_FCHMOD, [&] { return ::fchmod(fd, mode); });
}
int io_fchown(int fd, uid_t owner, gid_t group)
{
    return guarded(CORVEL_CALL_FCHOWN, [&] { return ::fchown(fd, owner, group); });
}
int io_futimens(int fd, const struct timespec times[2])
{
    return guarded(CORVEL_CALL_FUTIMENS, [&] { return ::futimens(fd, times); });
}
int io_utimensat(int dir_fd, const char *path, const struct timespec times[2], int flags)
{
    return guarded(CORVEL_CALL_UTIMENSAT, [&] { return ::utimensat(dir_fd, path, times, flags); });
}
int io_flock(int fd, int operation)
{
    return guarded(CORVEL_CALL_FLOCK, [&] { return ::flock(fd, operation); });
}
DIR *io_opendir(const char *path)
{
    return guarded(CORVEL_CALL_OPENDIR, [&] { return ::opendir(path); });
}
DIR *io_fdopendir(int fd)
{
    return guarded(CORVEL_CALL_FDOPENDIR, [&] { return ::fdopendir(fd); });
}
struct dirent *io_readdir(DIR *listing)
{
    // A faulted readdir returns null just like the end of the listing; only errno tells the two
    // apart.
    return guarded(CORVEL_CALL_READDIR, [&] { return ::readdir(listing); });
}
int io_closedir(DIR *listing)
{
    return releasing(CORVEL_CALL_CLOSEDIR, [&] { return ::closedir(listing); });
}

// The initializer is positional: entries must follow the order of the corvel_io fields and of the
// corvel_call numbers, and the asserts below check only the counts, not the order.
const corvel_io table = {
    io_open,     io_openat,   io_openat2,   io_close,      io_dup,      io_read,     io_pread,
    io_write,    io_pwrite,   io_lseek,     io_fsync,      io_syncfs,   io_ftruncate, io_stat,
    io_lstat,    io_fstat,    io_fstatat,   io_statvfs,    io_mkdir,    io_mkdirat,  io_unlink,
    io_unlinkat, io_renameat, io_linkat,    io_symlinkat,  io_readlinkat, io_fchmod, io_fchown,
    io_futimens, io_utimensat, io_flock,    io_opendir,    io_fdopendir, io_readdir, io_closedir,
};

// Indexed by corvel_call value, in the same order as the table.
const char *const names[] = {
    "open",    "openat",  "openat2", "close",    "dup",       "read",       "pread",   "write",   "pwrite",
    "lseek",   "fsync",   "syncfs",  "ftruncate", "stat",     "lstat",      "fstat",   "fstatat", "statvfs",
    "mkdir",   "mkdirat", "unlink",  "unlinkat", "renameat",  "linkat",     "symlinkat", "readlinkat",
    "fchmod",  "fchown",  "futimens", "utimensat", "flock",   "opendir",    "fdopendir", "readdir",
    "closedir",
};

static_assert(sizeof names / sizeof names[0] == CORVEL_CALL_COUNT, "a name for every call");
// Dividing by the size of a pointer counts entries only while every field of corvel_io is a
// function pointer of that size.
static_assert(sizeof(corvel_io) / sizeof(void *) == CORVEL_CALL_COUNT, "an entry for every call");

}  // namespace

extern "C" {

// The table is a single static object that lives for the whole program and is shared by every
// caller.
const corvel_io *corvel_io_table(void)
{
    return &table;
}

const char *corvel_call_name(int call)
{
    // Any number outside 0 to CORVEL_CALL_COUNT - 1 gets the name any.
    return call >= 0 && call < CORVEL_CALL_COUNT ? names[call] : "any";
}

}  // extern "C"
