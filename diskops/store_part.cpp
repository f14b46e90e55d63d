/*
 * Manages the hidden part that a replacing store writes and then renames over its target. open
 * first looks at the target, then takes the target's own kept part under an exclusive lock, or
 * else a private part with a random name; resume takes only the kept part and cuts it at the
 * resume offset. commit syncs the part, sets its owner, mode and time, renames it over the target
 * and syncs the folder, in that order; on any failure it discards the part. When a part is not
 * committed, the destructor keeps a non-empty kept part for a later resume and removes any other
 * part.
 */
#include "diskops/store_part.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "extensions/extension_words.h"
#include "extensions/file_attributes.h"
#include "corvel_io.h"

namespace {

constexpr const char *kKeptSuffix = ".zem-part";
constexpr size_t kNameMax = 255;

// The host's umask, read once without changing it.
mode_t host_umask()
{
    // Calling umask() would have to set a mask in order to read the current one, so the value is
    // read from /proc; it is 022 when the file or its Umask line is missing.
    static const mode_t mask = [] {
        mode_t found = 022;
        if (FILE *status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status)) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    found = static_cast<mode_t>(value & 0777);
                    break;
                }
            }
            std::fclose(status);
        }
        return found;
    }();
    return mask;
}

// fsync, where the file system cannot sync (EINVAL, EROFS) counting as done.
int sync_fd(int fd)
{
    if (corvel::io().fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
    return errno;
}

// A private part's name: never the same as another's, never kept.
std::string private_name()
{
    unsigned char random[8] = {};
    // A short or failed read of random bytes falls back to mixing a stack address, the pid and the
    // clock; O_EXCL in open still catches a name clash.
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Without the random source the address and the clock still differ.
        const auto stamp = reinterpret_cast<uintptr_t>(&random) ^ static_cast<uintptr_t>(::getpid()) ^
                           static_cast<uintptr_t>(time(nullptr));
        std::memcpy(random, &stamp, sizeof stamp < sizeof random ? sizeof stamp : sizeof random);
    }
    char hex[sizeof random * 2 + 1];
    // The 8 bytes give 16 hex digits, so the name is ".zem-store-" followed by 16 hex characters.
    for (size_t i = 0; i < sizeof random; ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
    return std::string(".zem-store-") + hex;
}

} // namespace

StoreAttributes store_attributes_from(const char *words)
{
    StoreAttributes attributes;
    if (!words) return attributes;
    const zem::ExtensionWords text(words);
    const zem::FileAttributes given = zem::read_file_attributes(text);
    attributes.has_mode = given.has_mode;
    attributes.mode = static_cast<mode_t>(given.mode);
    attributes.has_mtime = given.has_mtime;
    attributes.mtime = given.mtime;
    const zem::ExtensionWord exact = text.find("exact");
    // Only a present word whose value is exactly "1" counts; any other value means the attributes
    // are not kept exactly.
    attributes.exact = exact.state == zem::ExtensionWord::present && exact.value == "1";
    return attributes;
}

std::string StorePart::kept_name(const std::string &name)
{
    // ".zem-part" is 9 characters. For example, "a.txt" gives 5 + 1 + 9 = 15 characters, within
    // 255, so the part is ".a.txt.zem-part". A 246-character name would need 256, so it gets
    // ".zem-part-" plus 16 hex digits instead.
    if (name.size() + 1 + std::strlen(kKeptSuffix) <= kNameMax) return "." + name + kKeptSuffix;
    // FNV-1a: the same long name always gives the same part.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(kKeptSuffix) + "-" + hex;
}

StorePart::~StorePart()
{
    close_part();
    if (dir_fd_ >= 0) corvel::io().close(dir_fd_);
}

void StorePart::close_part()
{
    if (part_.empty()) return;
    struct stat status {};
    // The size is read before the descriptor closes. An empty part is removed even when it is
    // kept, since there is nothing in it to resume.
    const bool empty = fd_ >= 0 && corvel::io().fstat(fd_, &status) == 0 && status.st_size == 0;
    if (fd_ >= 0) corvel::io().close(fd_);
    fd_ = -1;
    // An interrupted store leaves its own part to be resumed; a private
    // part, or one that holds nothing, goes.
    if (!kept_ || empty) corvel::io().unlinkat(dir_fd_, part_.c_str(), 0);
    part_.clear();
}

int StorePart::look_at_target(int dir_fd, const std::string &name, const StoreAttributes &attributes)
{
    dir_fd_ = dir_fd;
    name_ = name;
    attributes_ = attributes;
    struct stat target {};
    // The link itself is examined, not what it points to. The stat of a regular file is kept so
    // commit can reuse its mode and owner.
    if (corvel::io().fstatat(dir_fd_, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(target.st_mode)) return ELOOP;
        if (S_ISDIR(target.st_mode)) return EISDIR;
        if (!S_ISREG(target.st_mode)) return ENXIO;
        replaces_ = true;
        old_ = target;
        return 0;
    }
    // A missing target is a new file, with replaces_ left false; any other failure is returned.
    return errno == ENOENT ? 0 : errno;
}

bool StorePart::lock_kept(const std::string &kept, int open_flags, int *fd, int *error)
{
    *error = 0;
    *fd = corvel::io().openat(dir_fd_, kept.c_str(), open_flags, 0600);
    if (*fd < 0) {
        *error = errno;
        return false;
    }
    struct stat opened {}, named {};
    // The part is ours only if it is a regular file, the lock succeeds, and the name still leads
    // to the same device and inode after locking.
    const bool ours = corvel::io().fstat(*fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                      corvel::io().flock(*fd, LOCK_EX | LOCK_NB) == 0 &&
                      // Still the file at that name once locked: a store
                      // that finished meanwhile renamed it away.
                      corvel::io().fstatat(dir_fd_, kept.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    if (!ours) {
        *error = EBUSY;
        corvel::io().close(*fd);
        *fd = -1;
    }
    return ours;
}

int StorePart::open(int dir_fd, const std::string &name, const StoreAttributes &attributes)
{
    if (const int error = look_at_target(dir_fd, name, attributes)) return error;
    // The target's own part, unless another store holds it or something
    // that is not a part of ours stands at its name.
    const std::string kept = kept_name(name);
    const int open_flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1, error = 0;
    if (lock_kept(kept, open_flags | O_CREAT, &fd, &error)) return adopt_kept(fd, kept, 0);
    // EBUSY means another store holds the part. ELOOP, ENXIO and EISDIR mean a link, a special
    // file or a folder stands at the kept name. Only these four fall back to a private part; any
    // other error is returned.
    if (error != EBUSY && error != ELOOP && error != ENXIO && error != EISDIR) return error;
    // O_EXCL never reuses an existing name. After 8 clashes the open gives up with EEXIST.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string candidate = private_name();
        fd = corvel::io().openat(dir_fd_, candidate.c_str(), open_flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            fd_ = fd;
            part_ = candidate;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int StorePart::resume(int dir_fd, const std::string &name, const StoreAttributes &attributes, uint64_t at)
{
    if (const int error = look_at_target(dir_fd, name, attributes)) return error;
    const std::string kept = kept_name(name);
    int fd = -1, error = 0;
    if (!lock_kept(kept, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &fd, &error))
        return error == ELOOP || error == ENXIO || error == EISDIR ? ENOENT : error;
    struct stat status {};
    // For example, with a part of 1000 bytes, at = 1200 gives ERANGE, while at = 800 cuts the part
    // to 800 bytes. An at above INT64_MAX cannot become an off_t.
    if (corvel::io().fstat(fd, &status) != 0 || static_cast<uint64_t>(status.st_size) < at ||
        at > static_cast<uint64_t>(INT64_MAX)) {
        corvel::io().close(fd);
        return ERANGE;
    }
    return adopt_kept(fd, kept, static_cast<off_t>(at));
}

int StorePart::adopt_kept(int fd, const std::string &kept, off_t at)
{
    // With at = 0, as from open, a part left by an earlier store is emptied, so a new store starts
    // over.
    if (corvel::io().ftruncate(fd, at) != 0 || corvel::io().lseek(fd, at, SEEK_SET) < 0) {
        const int error = errno;
        corvel::io().close(fd);
        return error;
    }
    fd_ = fd;
    part_ = kept;
    kept_ = true;
    return 0;
}

int StorePart::commit()
{
    if (fd_ < 0) return EBADF;
    // With umask 022: a new file without a mode gets 0644. A non-exact mode of 0777 gives 0755. An
    // exact 0755 stays 0755. A replaced file keeps its own permission bits.
    mode_t mode = 0666 & ~host_umask();
    if (attributes_.exact && attributes_.has_mode) mode = attributes_.mode & 0777;
    else if (replaces_) mode = old_.st_mode & 0777; // never a set-id bit on bytes a requester sent
    else if (attributes_.has_mode) mode = attributes_.mode & 0777 & ~host_umask();
    // The bytes are synced before the rename, so the target's name never leads to unsynced data.
    int error = sync_fd(fd_);
    if (!error && replaces_ && !attributes_.exact && (old_.st_uid != ::geteuid() || old_.st_gid != ::getegid())) {
        // Only a privileged host may give the file its old owner; others
        // keep their own.
        if (corvel::io().fchown(fd_, old_.st_uid, old_.st_gid) != 0 && errno != EPERM) error = errno;
    }
    if (!error && corvel::io().fchmod(fd_, mode) != 0) error = errno;
    if (!error && attributes_.exact && attributes_.has_mtime) {
        // UTIME_OMIT leaves the access time alone; only the modification time is set.
        const struct timespec times[2] = {{0, UTIME_OMIT}, attributes_.mtime};
        if (corvel::io().futimens(fd_, times) != 0) error = errno;
    }
    if (!error && corvel::io().renameat(dir_fd_, part_.c_str(), dir_fd_, name_.c_str()) != 0) error = errno;
    // Every step before the rename leaves the target untouched, and a failed rename does not
    // change it either.
    if (error) {
        discard();
        return error;
    }
    corvel::io().close(fd_);
    fd_ = -1;
    // Clearing the part name keeps the destructor from unlinking whatever a later store creates at
    // that name.
    part_.clear();
    // The new name is durable only once its folder is.
    const int folder = corvel::io().openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // By this point the target is already replaced; a failure here only means the new name may not
    // yet be durable.
    if (folder < 0) return errno;
    error = sync_fd(folder);
    corvel::io().close(folder);
    return error;
}

void StorePart::discard()
{
    // Does nothing once the part is committed or already gone.
    if (part_.empty()) return;
    if (fd_ >= 0) corvel::io().close(fd_);
    fd_ = -1;
    corvel::io().unlinkat(dir_fd_, part_.c_str(), 0);
    part_.clear();
}
