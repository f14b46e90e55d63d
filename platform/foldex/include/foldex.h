/*
 * foldex: gzip images of files and directory trees as tar streams.
 */
#ifndef FOLDEX_H
#define FOLDEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- gzip file operations -------------------------------------------------
 * A compression of the file at source into a standard gzip file at target
 * (gunzip reads it), done in steps so that a caller can spread it over timer
 * ticks. The caller owns the handle from wgzFileOpCreate until it passes it
 * to wgzFileOpDestroy. */
typedef uintptr_t wgz_file_op; /* 0 = none */

#define WGZ_ERR_READ (-8)    /* reading the source failed */
#define WGZ_ERR_WRITE (-10)  /* writing the image failed (disk full, ...) */
#define WGZ_ERR_OPEN (-3)    /* the source or the image could not be opened */
#define WGZ_ERR_MEMORY (-4)  /* out of memory during a step */
#define WGZ_ERR_ZLIB (-5)    /* zlib refused (should not happen) */
#define WGZ_ERR_STATE (-7)   /* a null handle */

/* The step size that a step_bytes below 1 stands for. */
#define WGZ_DEFAULT_STEP 8192

/* Starts a compression (level: 1 = fast ... 9 = best, other values give the
 * default). Nothing is opened yet: opening happens in the first step, so
 * creation only fails for null paths or lack of memory (0, errno set). */
wgz_file_op wgzFileOpCreate(const char *source, const char *target, int level);
/* The same on descriptors: the source is read from source_fd (open for
 * reading), the image is made as target_name (one component) in the
 * directory open at target_dir_fd, with O_NOFOLLOW and O_NONBLOCK: a link or
 * anything but a regular file in its place fails the first step with
 * WGZ_ERR_OPEN. The handle keeps its own duplicates of both descriptors; the
 * caller's stay the caller's. 0 on bad arguments (EINVAL) or when the
 * descriptors cannot be duplicated (errno set). */
wgz_file_op wgzFileOpCreateAt(int source_fd, int target_dir_fd, const char *target_name, int level);
/* The same into an image the caller has opened already (for writing, any
 * kind of file, typically one without a name): the handle writes at the
 * descriptor's position through its own duplicate and closes only that; the
 * caller's descriptor stays the caller's, to read the image back. 0 on bad
 * arguments (EINVAL) or when the descriptors cannot be duplicated. */
wgz_file_op wgzFileOpCreateInto(int source_fd, int image_fd, int level);
/* Reads up to step_bytes of the source and compresses them.
 * Returns 1 while work remains and 0 when the image is complete: the step
 * that reads the last byte of the source also finishes the gzip stream,
 * flushes and closes the image (a failed close is WGZ_ERR_WRITE). A source
 * of k * step_bytes bytes (k >= 1) therefore takes exactly k steps, one of
 * k * step_bytes + r bytes (0 < r < step_bytes) k + 1 steps, and an empty
 * source one step. The first step opens both files: WGZ_ERR_OPEN when the
 * source cannot be opened (the image is then not created) or the image
 * cannot be created. Any negative WGZ_ERR_* value ends the compression: the
 * files are closed, a partial image stays on disk for the caller to remove,
 * and further calls return the same value. Further calls after completion
 * return 0 again. */
int wgzFileOpExecOnSingleBuffer(wgz_file_op op, int step_bytes);
/* The reason of the failure in words, naming the path and the system error
 * ("" before any failure). Valid until the handle is destroyed. */
const char *wgzFileOpError(wgz_file_op op);
/* Releases the handle (0 is ignored); an unfinished image is closed as it
 * stands. */
void wgzFileOpDestroy(wgz_file_op op);

/* ---- directory streams ----------------------------------------------------
 * A tree as one POSIX tar (pax) byte stream. Read mode produces the stream
 * of the tree at a directory and knows its exact size at open; write mode
 * consumes such a stream in chunks of any size and extracts it safely under
 * the directory (created when missing): nothing is ever created or replaced
 * outside it. A handle is used by one thread at a time; the caller owns it
 * from wgzDirOpen until wgzDirClose.
 *
 * Read mode: the stream holds the entries below the directory (not the
 * directory itself), relative to it ("sub/file"), parents before children,
 * siblings in byte order of their names: directories (empty ones too),
 * regular files and symbolic links (stored as links, never followed), with
 * their modes and modification times. Other kinds of files (sockets,
 * devices, FIFOs) are left out and never opened. Hard links are stored as
 * separate files. The tree is listed once at open (by the calling thread
 * and one helper thread, which the open joins), every level through a
 * descriptor of its parent opened with O_NOFOLLOW, and every file is opened
 * below the root without following a link: no link is ever walked or read
 * through, also one swapped in while the stream runs. The stream is then
 * produced on demand with bounded memory (never a whole file). A file that
 * no longer has the size it had at open, has gone, or is no longer a
 * regular file fails the read; files added after the open are not
 * included.
 *
 * Write mode: the stream (pax, ustar or GNU tar; "./" prefixes allowed) is
 * extracted by a worker thread of the stream, fed through a bounded queue.
 * Entries restore their permission bits (without set-user-ID and
 * set-group-ID) and modification times, not their owners. The stream fails
 * (and stays failed) at the first entry that is absolute, has a ".."
 * component, would be written through a symbolic link, would replace a
 * directory of the same archive, is a hard link to something outside the
 * directory or to a FIFO, socket or device (or, carrying data, to anything
 * but a regular file with no other name), is a FIFO, a socket or a device
 * (only directories, regular files and links are made), has a path of
 * PATH_MAX bytes or more
 * under the directory, or cannot be written; at a damaged or truncated
 * archive; and when the input ends before the archive's end marker.
 * Symbolic links themselves are extracted as they are, whatever they
 * point to. Each regular file is written under a hidden temporary name in
 * its directory (".NAME.zem-tree-XXXXXX"); complete files wait in a batch
 * of at most 64 files or 64 MiB, which is synced, then renamed over their
 * names in the archive's order, when it is full, at the end of the stream
 * and before any entry that could meet one of their names (a hard link,
 * an entry of such a name or below it). A stream that fails, ends early or
 * is closed unfinished removes the temporary files of its waiting batch and
 * leaves their names as they were; files of batches put in place before
 * stay whole. The writer holds an exclusive flock on each temporary file
 * from its creation until it has taken its name or is removed. A process
 * killed meanwhile leaves its temporaries unlocked: at its end (also after
 * a failure) an extraction removes, in each directory it wrote a name into,
 * every regular file with one name only whose name has exactly the
 * temporary's form (a leading ".", ".zem-tree-" and 6 letters or digits at
 * the end) and whose lock it can take at once, without waiting; a locked
 * one (another extraction's, in any process) is left, as are the entries
 * of such a name that the extraction itself wrote. Such names belong to
 * the extraction: a file a tree brought under one is taken for dead by a
 * later extraction into its directory. A failure of this sweep leaves the
 * file and never fails the stream. Whatever held a name (a file, a link,
 * an empty directory) is replaced, never written through. A hard link that carries data replaces
 * its target's name the same way, then takes its own. */
typedef uintptr_t wgz_dir; /* 0 = none */

/* mode "r" or "w". block_hint (1000000) bounds buffering: write mode queues
 * at most about twice that many bytes (between 64 KiB and 16 MiB); recurse
 * is 1 for read mode (0 lists only the directory's own entries); flags is
 * 0. In read mode *size (when size is not null) receives the exact number
 * of bytes the stream will produce. In write mode the directory is created
 * with its parents when missing. 0 on failure (errno set; wgzDirError(0)
 * tells why on this thread). */
wgz_dir wgzDirOpen(const char *directory, const char *mode, int block_hint, int recurse,
                   int flags, uint64_t *size);
/* The same for the directory open at directory_fd (any descriptor of a
 * directory, O_PATH included); the stream keeps its own duplicate and the
 * caller's stays the caller's. name names the directory in error texts (may
 * be null). Write mode creates nothing on the way: the directory exists. It
 * extracts under the path the system shows for the descriptor, which holds
 * no link; libarchive's own checks refuse a link swapped into that path
 * later. */
wgz_dir wgzDirOpenAt(int directory_fd, const char *name, const char *mode, int block_hint, int recurse,
                     int flags, uint64_t *size);
/* A regular file that wgzDirOpenOmitting leaves out of a read-mode stream:
 * its path below the directory as the stream names it ("sub/file"), and the
 * size and modification time it had when the caller looked at it. */
typedef struct wgz_dir_omission {
    const char *relative;
    uint64_t size;
    int64_t mtime_sec;
    long mtime_nsec;
} wgz_dir_omission;

/* wgzDirOpen in read mode (recursive), with the regular files of omit
 * (count of them) left out of the stream, for a caller that knows the
 * other side holds them already. A file is left out only while it is a
 * regular file of that path with that size and modification time, so that
 * one changed since the caller looked at it is in the stream. Directories
 * and links are always in it; a path the tree does not hold is ignored.
 * omit is read during the call only (null with count 0 leaves out nothing).
 * Fails as wgzDirOpen does, and with EINVAL for a null omit or relative. */
wgz_dir wgzDirOpenOmitting(const char *directory, int block_hint, const wgz_dir_omission *omit, size_t count,
                           uint64_t *size);
/* Read mode: fills the buffer with count bytes of the stream, fewer only at
 * its end; 0 once the end has been reached, -1 on failure (the stream then
 * stays failed). The bytes of all reads add up to the size that the open
 * announced. *position (when not null) receives the low 32 bits of the
 * stream position after the read. */
int wgzDirRead(wgz_dir dir, void *buffer, int count, uint32_t *position);
/* Write mode: queues count bytes for extraction and returns count; it
 * blocks only while the queue is full. A value below 1 means the stream
 * has failed (a hostile entry, a write error, a malformed archive; see
 * wgzDirError) or was already finished. Bytes after the archive's end
 * marker are accepted and ignored. Success here does not mean the bytes
 * are on disk: only wgzDirFinish says that. *position (when not null)
 * receives the low 32 bits of the number of bytes accepted. */
int wgzDirWrite(wgz_dir dir, const void *buffer, int count, uint32_t *position);
/* Write mode: ends the input and waits until the extraction is complete.
 * 0 when the whole archive, up to its end marker, was extracted and every
 * entry is on disk with its mode and time, synced with every directory
 * that received a name (a file system that cannot sync is taken as it is);
 * -1 otherwise, a failed sync included (wgzDirError tells why). The
 * handle stays open; later calls return the same result. Read mode: 0, or
 * -1 when a read failed. */
int wgzDirFinish(wgz_dir dir);
/* The first error of the stream in words, naming the entry or file (never
 * null; "" while there is none). Valid until the next call on the handle.
 * With 0: why the last wgzDirOpen on this thread failed. */
const char *wgzDirError(wgz_dir dir);
/* Completes (as wgzDirFinish) and releases the stream; returns what
 * wgzDirFinish returns. The worker thread is always joined. 0 is ignored
 * (-1). */
int wgzDirClose(wgz_dir dir);

/* ---- test switches --------------------------------------------------------
 * Makes the nth sync of an extraction from now on fail with error, once (1:
 * the next one; 0 or less: none). An extraction syncs every file it writes
 * before the file takes its name, in batches (each file on its own, or one
 * sync of their file system that serves for all of them), then every
 * directory that received a name, each once; the files and directories
 * count in that order. A failure armed for a file fails its own sync and
 * the sync of its file system, as a write error of the file would.
 *
 * foldex_sync_path makes the extractions sync the files of their batches
 * each on its own (FOLDEX_SYNC_EACH_FILE), or with one sync of their file
 * system whenever they all lie on one where that serves, whatever else
 * waits to be written there (FOLDEX_SYNC_FILE_SYSTEM), instead of as they
 * choose (FOLDEX_SYNC_CHOSEN). foldex_clear_faults disarms both switches. */
#define FOLDEX_SYNC_CHOSEN 0
#define FOLDEX_SYNC_EACH_FILE 1
#define FOLDEX_SYNC_FILE_SYSTEM 2
void foldex_fail_sync(int nth, int error);
void foldex_sync_path(int path);
void foldex_clear_faults(void);

#ifdef __cplusplus
}
#endif
#endif
