// Disk usage: the bytes a file or a tree occupies, measured and answered in
// one step without an operation. The path passes the path policy like any
// other request's, and the walk never leaves the served directory.
#pragma once

#include <cstdint>
#include <string>

#include "corvel.h"
#include "frame/confined_path.h"
#include "wire/zem_request_data.h"

class CZemSvc;

// Answers a ZEM_DISK_USAGE request: 0 once the size reply went out, else -1.
int disk_usage(CZemSvc *service, const zem_request_data *request);
// Sum of the sizes of all files in the tree below the directory open at
// dir_fd, which is `where`: subdirectories are opened from their parent
// with O_NOFOLLOW; a link counts as the regular file it names when that
// lies beneath the served directory (anywhere with zem_follow_symlinks);
// links to directories are not walked; nothing is opened but directories.
// Entries gone or unreadable add nothing; any other failure gives
// OS_SIZE_UNKNOWN with its errno in *failure (an unreadable top directory
// too, with EACCES or EPERM).
uint64_t dir_disk_usage(int dir_fd, const ConfinedPath &where, int *failure);
