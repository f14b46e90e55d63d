// The hidden file a replacing store writes before the data takes the
// target's name. The target stays as it was until the part is whole: the
// part is written, synced, given its mode, renamed over the target and the
// folder synced, in that order, and only then is the store complete.
//
// A part lives beside its target as ".NAME.zem-part" (".zem-part-HASH"
// when NAME is too long for that), locked while a store writes it, so that
// an interrupted store leaves it for a later resume. A second store of the
// same target while the first still writes gets a private part of its own
// (".zem-store-RANDOM"), which is never kept. Concurrent stores of one name
// each end whole: the name holds exactly one of them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// What a store asks of the file it makes (the extension words of its first
// record): the source's permission bits, its modification time, and
// whether both are kept exactly (else the mode loses the host's umask, and
// a replaced file keeps its own mode and owner).
struct StoreAttributes {
    bool has_mode = false;
    mode_t mode = 0;
    bool exact = false;
    bool has_mtime = false;
    struct timespec mtime {};
};

// Reads `mode=`, `mtime=` and `exact=` from a record's extension text;
// anything malformed is ignored.
StoreAttributes store_attributes_from(const char *words);

class StorePart {
public:
    StorePart() = default;
    // A part not committed is closed: kept when it is the target's own
    // (resumable), removed when private.
    ~StorePart();
    StorePart(const StorePart &) = delete;
    StorePart &operator=(const StorePart &) = delete;

    // Opens an empty part for `name` in the folder open at dir_fd (taken
    // over: closed with the part). The target is looked at first: a
    // symbolic link there gives ELOOP, a folder EISDIR, anything else but a
    // regular file ENXIO, each without making a part. 0, or an errno value.
    int open(int dir_fd, const std::string &name, const StoreAttributes &attributes);
    // Opens the target's kept part to go on writing it at byte `at` (what
    // lies beyond is cut off), after the same look at the target as open.
    // ENOENT when no part is kept, EBUSY while a store writes it, ERANGE
    // when it holds fewer than `at` bytes; 0 when it is ready.
    int resume(int dir_fd, const std::string &name, const StoreAttributes &attributes, uint64_t at);
    // True when the part is the target's own, which an interruption keeps.
    bool kept() const { return kept_ && !part_.empty(); }
    // The part's descriptor while it is open, else -1.
    int fd() const { return fd_; }
    // Syncs the part, gives it its mode (and time), renames it over the
    // target and syncs the folder. 0, or the errno value of the step that
    // failed (the part is removed then, and the target left as it was).
    int commit();
    // Removes the part: its bytes are not to be kept.
    void discard();
    // The part's name in its folder, for reports and tests.
    const std::string &part_name() const { return part_; }

    // The name of the part a store of `name` keeps (".NAME.zem-part").
    static std::string kept_name(const std::string &name);

private:
    void close_part();
    // Looks at the target: 0, or ELOOP, EISDIR, ENXIO or another errno.
    int look_at_target(int dir_fd, const std::string &name, const StoreAttributes &attributes);
    // Opens and locks the kept part; true when it is ours to write.
    bool lock_kept(const std::string &kept, int open_flags, int *fd, int *error);
    // Makes the locked kept part at fd this store's, cut to `at` bytes and
    // written from there: 0, or the errno value (fd is closed then).
    int adopt_kept(int fd, const std::string &kept, off_t at);

    int dir_fd_ = -1;
    int fd_ = -1;
    std::string name_; // the target
    std::string part_; // the part, beside it
    bool kept_ = false; // the target's own part, which an interruption leaves
    bool replaces_ = false;
    struct stat old_ {};  // the target this replaces, when replaces_
    StoreAttributes attributes_;
};
