// The entries of an archive made on disk below one destination directory,
// all through descriptors: every path is resolved from the destination's
// descriptor one directory at a time, and no symbolic link is ever passed
// through, whatever is put in the way meanwhile. A file, link or empty
// directory of an entry's name is replaced; a non-empty directory is not.
// Permission bits and times are restored, owners are not.
//
// Files and hard links are made under a hidden temporary name beside their
// final name and renamed over it once whole and synced: a name never holds
// a part of a file, and what held it stays as it was until then. Complete
// files wait in a batch, so that one sync serves for many of them
// (zem/sync_batch.h); the caller puts the batch in place before an entry
// that depends on one of its names.
//
// Each call answers with an empty text on success, else the reason.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "below.h"
#include "extraction_syncs.h"
#include "zem/sync_batch.h"

namespace foldex {

// An entry's access and modification times as futimens takes them
// (UTIME_OMIT where the archive gives none).
using EntryTimes = struct timespec[2];

// A regular file being written under a temporary name in the directory of
// its final name. DiskWriter::create_file or replace_link_target makes it,
// the caller owns it and writes to fd(), and DiskWriter::complete_file
// takes it into the batch that waits to be put in place. Destroyed before
// it took its final name (an entry that failed or was cut off, a batch
// that was never put in place), it closes and removes the temporary file.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { discard(); }
    PendingFile(PendingFile &&other) noexcept;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    PendingFile &operator=(PendingFile &&) = delete;

    bool is_open() const { return file_.get() >= 0; }
    int fd() const { return file_.get(); }
    // Closes the file and removes its temporary name, when it has one.
    void discard();

private:
    friend class DiskWriter;
    // The directory that holds both names (shared with the writer and the
    // other files there), the final name's path below the destination and
    // the two names in the directory.
    std::shared_ptr<const UniqueFd> directory_;
    std::string relative_;
    std::string temporary_;  // "" once the file has no temporary name
    std::string final_;
    UniqueFd file_;
};

class DiskWriter {
public:
    explicit DiskWriter(UniqueFd root);

    // `relative` below is a member path without empty, "." or ".." components.
    std::string make_directory(const std::string &relative, mode_t mode, const EntryTimes &times);
    std::string make_symlink(const std::string &relative, const char *target, const EntryTimes &times);
    // A new regular file of the name `relative`, made in `file`.
    std::string create_file(const std::string &relative, PendingFile &file);
    // New data for `target`, which check_link_target approved for a link
    // that carries data: a new file in `file` that takes the target's name,
    // so that the data reaches no other file and the target's old data
    // stays whole until the new data is.
    std::string replace_link_target(const std::string &target, PendingFile &file);
    // Gives a written file its size (a sparse end), mode and times and
    // takes it into the waiting batch; `file` is empty afterwards, and on
    // failure its temporary file is removed.
    std::string complete_file(PendingFile &file, int64_t size, mode_t mode, const EntryTimes &times);
    // Whether the waiting batch should be put in place now.
    bool batch_full() const { return batch_.full(); }
    // Whether an entry of the name `relative` could meet a name of the
    // waiting batch: the name is one of them, lies below one, has one
    // below it, or looks like a temporary name.
    bool depends_on_batch(const std::string &relative) const;
    // Syncs the waiting files and renames each over its final name, in the
    // order they were completed. When a sync fails, no file of the batch
    // takes its name; every one that did not is removed. The reason names
    // the file: "NAME": the reason.
    std::string put_batch_in_place();
    // A second name for `target`, which check_link_target approved.
    std::string make_hard_link(const std::string &relative, const std::string &target);

    // Whether `target` may receive a hard link: an existing file of the
    // destination reached without passing a symbolic link, neither a
    // directory nor a FIFO, socket or device, and, when the link carries
    // data, a regular file with no other name (its data would reach them).
    std::string check_link_target(const std::string &target, bool carries_data);

    // Ends the extraction. With `sync` (a whole stream), the waiting batch
    // is put in place first; otherwise its files are removed. Then gives
    // the directories made their modes and times, deepest first, once
    // nothing more is written into them; also after a failure. With `sync`,
    // then syncs each directory that received a name or was made, once,
    // so that with the synced files the whole tree survives a crash.
    std::string complete(bool sync);

private:
    struct DirectoryFixup {
        std::string relative;
        mode_t mode;
        struct timespec times[2];
    };

    // The directory that holds `relative`, made with its missing parents
    // when `create` is set, and the last component's name.
    std::string parent_of(const std::string &relative, bool create, int &parent_fd, std::string &leaf);
    // The directory that parent_of gave last for `relative`, shared.
    std::shared_ptr<const UniqueFd> held_parent(const std::string &relative) const;
    // Removes what is in the way of a new entry `leaf`: anything but a
    // non-empty directory.
    std::string clear_the_way(int parent_fd, const std::string &leaf);
    // Makes `file` a new empty file under a temporary name beside `relative`.
    std::string open_pending(const std::string &relative, bool create_parents, PendingFile &file);
    // Renames `temporary` over `leaf` in `parent_fd`; an empty directory
    // there is removed first, a non-empty one fails.
    std::string put_in_place(int parent_fd, const std::string &temporary, const std::string &leaf);
    // Notes that the directory at `relative` has a new name to be synced.
    void note_changed(const std::string &relative);
    // Notes an entry put in place under a name of a temporary's form
    // (temporaries.h), which the sweep of this extraction leaves.
    void note_lookalike(const std::string &relative, const std::string &leaf);
    // Removes the dead temporaries of the directories noted.
    void sweep_changed_directories();
    // Syncs the directories noted and not synced yet.
    std::string sync_changed_directories();
    // Removes the temporary files of the waiting batch.
    void discard_batch();

    std::shared_ptr<const UniqueFd> root_;
    // The directory of the last entry: members of one directory come one
    // after another, so one descriptor serves most of them.
    std::string parent_relative_;
    std::shared_ptr<const UniqueFd> parent_;
    bool parent_known_ = false;
    std::vector<DirectoryFixup> fixups_;
    // The directories that received a name or were made, by their relative
    // paths ("" for the destination), until complete syncs them.
    std::set<std::string> changed_;
    // The entries of this extraction that have a temporary's form, by
    // their relative paths.
    std::set<std::string> lookalikes_;
    std::mt19937_64 random_;
    // The complete files that wait to be synced and put in place, in the
    // order they were completed, with their final names below the
    // destination; at most a SyncBatch's bound of them.
    std::vector<PendingFile> waiting_;
    std::set<std::string> waiting_names_;
    zem::SyncBatch batch_;
    ExtractionSyncs syncs_;
};

}  // namespace foldex
