// The hidden names under which an extraction writes its files, the lock
// that marks one as being written, and the sweep that removes those whose
// writer is gone (a process killed before it could remove them).
//
// A writer holds an exclusive flock on its temporary file from just after
// creating it until the file has taken its final name or is removed. A
// temporary name whose file nobody holds locked is dead: its writer ended
// without removing it. No grace age is needed: lock_new_temporary finds a
// file swept between its creation and its lock, and the lock is held past
// the rename.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>

namespace foldex {

// The part every temporary name holds: ".NAME.zem-tree-XXXXXX", or
// ".zem-tree-XXXXXX" when NAME is too long for that.
inline constexpr char kTemporaryMark[] = ".zem-tree-";

// A new random temporary name beside `leaf`; the caller makes it with
// O_EXCL and draws another when it is taken.
std::string temporary_name(const std::string &leaf, std::mt19937_64 &random);

// Whether `name` (one component) has exactly the form of a temporary name.
bool is_temporary_name(const std::string &name);

// Takes the writer's lock on a temporary file just made at fd. Answers
// false when a sweep took the file first (the lock is held elsewhere, or
// the name is gone): the caller closes fd and makes another name, and the
// sweep removes this one. An error other than those leaves the file
// unlocked and answers true: a file system without flock lets no sweep
// lock it either. A failure to look at the file is in `problem`.
bool lock_new_temporary(int fd, std::string &problem);

// Removes the dead temporary files in the directory open at dir_fd (an
// O_PATH descriptor will do): the regular files of a temporary name with
// one name only whose lock can be taken now. Names in `spared` are left.
// A failure leaves that file and goes on with the next: the sweep is
// housekeeping, and foldex has no channel for a notice that is not an
// error, so nothing of it reaches the extraction's outcome.
void sweep_dead_temporaries(int dir_fd, const std::set<std::string> &spared);

}  // namespace foldex
