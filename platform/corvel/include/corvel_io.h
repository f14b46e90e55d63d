/*
 * corvel_io: the system calls the plug-in and foldex make on the served
 * directory, as one table of functions.
 *
 * Every entry calls the POSIX function of the same name and returns what it
 * returns. Going through the table lets a test make the Nth call of any one
 * of them (or of all of them together) fail with a chosen errno, so that
 * what the service answers when a write, a sync or a rename fails midway is
 * tested for real. Unarmed, an entry costs one relaxed atomic load.
 */
#ifndef CORVEL_IO_H
#define CORVEL_IO_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct open_how;

/* The calls of the table, for the test switches below. */
enum corvel_call {
    CORVEL_CALL_OPEN,
    CORVEL_CALL_OPENAT,
    CORVEL_CALL_OPENAT2,
    CORVEL_CALL_CLOSE,
    CORVEL_CALL_DUP,
    CORVEL_CALL_READ,
    CORVEL_CALL_PREAD,
    CORVEL_CALL_WRITE,
    CORVEL_CALL_PWRITE,
    CORVEL_CALL_LSEEK,
    CORVEL_CALL_FSYNC,
    CORVEL_CALL_SYNCFS,
    CORVEL_CALL_FTRUNCATE,
    CORVEL_CALL_STAT,
    CORVEL_CALL_LSTAT,
    CORVEL_CALL_FSTAT,
    CORVEL_CALL_FSTATAT,
    CORVEL_CALL_STATVFS,
    CORVEL_CALL_MKDIR,
    CORVEL_CALL_MKDIRAT,
    CORVEL_CALL_UNLINK,
    CORVEL_CALL_UNLINKAT,
    CORVEL_CALL_RENAMEAT,
    CORVEL_CALL_LINKAT,
    CORVEL_CALL_SYMLINKAT,
    CORVEL_CALL_READLINKAT,
    CORVEL_CALL_FCHMOD,
    CORVEL_CALL_FCHOWN,
    CORVEL_CALL_FUTIMENS,
    CORVEL_CALL_UTIMENSAT,
    CORVEL_CALL_FLOCK,
    CORVEL_CALL_OPENDIR,
    CORVEL_CALL_FDOPENDIR,
    CORVEL_CALL_READDIR,
    CORVEL_CALL_CLOSEDIR,
    CORVEL_CALL_COUNT,
    CORVEL_CALL_ANY = -1
};

struct corvel_io {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*openat)(int dir_fd, const char *path, int flags, mode_t mode);
    /* The raw openat2 system call; -1 with ENOSYS where the kernel lacks it. */
    int (*openat2)(int dir_fd, const char *path, const struct open_how *how, size_t size);
    int (*close)(int fd);
    int (*dup)(int fd);
    ssize_t (*read)(int fd, void *buffer, size_t size);
    ssize_t (*pread)(int fd, void *buffer, size_t size, off_t at);
    ssize_t (*write)(int fd, const void *buffer, size_t size);
    ssize_t (*pwrite)(int fd, const void *buffer, size_t size, off_t at);
    off_t (*lseek)(int fd, off_t at, int whence);
    int (*fsync)(int fd);
    int (*syncfs)(int fd);
    int (*ftruncate)(int fd, off_t size);
    int (*stat)(const char *path, struct stat *status);
    int (*lstat)(const char *path, struct stat *status);
    int (*fstat)(int fd, struct stat *status);
    int (*fstatat)(int dir_fd, const char *path, struct stat *status, int flags);
    int (*statvfs)(const char *path, struct statvfs *volume);
    int (*mkdir)(const char *path, mode_t mode);
    int (*mkdirat)(int dir_fd, const char *path, mode_t mode);
    int (*unlink)(const char *path);
    int (*unlinkat)(int dir_fd, const char *path, int flags);
    int (*renameat)(int from_dir, const char *from, int to_dir, const char *to);
    int (*linkat)(int from_dir, const char *from, int to_dir, const char *to, int flags);
    int (*symlinkat)(const char *target, int dir_fd, const char *path);
    ssize_t (*readlinkat)(int dir_fd, const char *path, char *buffer, size_t size);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*futimens)(int fd, const struct timespec times[2]);
    int (*utimensat)(int dir_fd, const char *path, const struct timespec times[2], int flags);
    int (*flock)(int fd, int operation);
    DIR *(*opendir)(const char *path);
    DIR *(*fdopendir)(int fd);
    /* As readdir(3): null at the end with errno unchanged, null with errno
     * set on a failure. */
    struct dirent *(*readdir)(DIR *listing);
    int (*closedir)(DIR *listing);
};

/* The table; the same for every caller and every thread. */
const struct corvel_io *corvel_io_table(void);

/* The name of a call ("pwrite"), or "any". */
const char *corvel_call_name(int call);

/* The errno value that makes a read or a write transfer fewer bytes than
 * asked instead of failing (half of them; a call of one byte fails with EIO,
 * and any other call armed with it fails with EIO). */
#define CORVEL_SHORT_TRANSFER (-1)

/* Test switch: counting from now, calls nth to nth + count - 1 (nth >= 1) of
 * `call`, or of every call together with CORVEL_CALL_ANY, fail with errno
 * `error` without being made (close and closedir release their descriptor
 * first, as the kernel does). Replaces any call fault armed before;
 * corvel_clear_faults() disarms it. Consulted from any thread. */
void corvel_fail_call(int call, long nth, long count, int error);
/* Calls counted since corvel_fail_call, and how many of them failed. */
long corvel_calls_counted(void);
long corvel_call_faults_made(void);

#ifdef __cplusplus
}

namespace corvel {
// The table, for the C++ sources: corvel::io().pwrite(...).
inline const corvel_io &io() { return *corvel_io_table(); }
}  // namespace corvel
#endif
#endif
