// Directory listing. The record and its path are maw_malloc blocks so that
// allocation failures reach these calls too.
#include "internal.h"
#include "trellis.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include "corvel_io.h"

extern "C" {

os_dir *os_opendir(const char *directory, int *error)
{
    int ignored = 0;
    // A null error pointer binds the reference to a local, so every failure below can write to it
    // without a check.
    int &failure = error != nullptr ? *error : ignored;
    if (directory == nullptr) {
        failure = EINVAL;
        return nullptr;
    }
    DIR *stream = corvel::io().opendir(directory);
    if (stream == nullptr) {
        failure = errno;
        return nullptr;
    }
    size_t length = std::strlen(directory);
    auto *record = static_cast<os_dir *>(maw_malloc(sizeof(os_dir)));
    char *path = static_cast<char *>(maw_malloc(length + 1));
    // Either allocation may fail on its own; both blocks are handed back and the already opened
    // stream is closed, so nothing made here outlives the failure, and errno and *error both read
    // ENOMEM.
    if (record == nullptr || path == nullptr) {
        maw_free(record);
        maw_free(path);
        corvel::io().closedir(stream);
        failure = ENOMEM;
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(path, directory, length + 1);
    record->path = path;
    record->impl = stream;
    return record;
}

// The name points into the stream's own entry, which the next readdir or closedir on this record
// may overwrite; null comes back at the end of the listing, on a failing readdir, or for a record
// with no stream.
const char *os_readdir(os_dir *dir)
{
    if (dir == nullptr || dir->impl == nullptr) {
        return nullptr;
    }
    dirent *entry = corvel::io().readdir(static_cast<DIR *>(dir->impl));
    return entry != nullptr ? entry->d_name : nullptr;
}

// A null dir does nothing; otherwise the stream is closed when there is one, then the path copy
// and the record are freed.
void os_closedir(os_dir *dir)
{
    if (dir == nullptr) {
        return;
    }
    if (dir->impl != nullptr) {
        corvel::io().closedir(static_cast<DIR *>(dir->impl));
    }
    maw_free(dir->path);
    maw_free(dir);
}

}  // extern "C"
