/*
 * Tracks by target path the parts that interrupted stores left, each with the time it was noted,
 * and removes the ones kept past the keep time. The time comes from the clock that
 * expire_kept_parts advances, so a note made between ticks takes the time of the last tick. When
 * the map is full, noting a new target removes the part with the oldest note first. Removal takes
 * the part's exclusive lock, so a part that a store holds open is left in place and its note is
 * renewed.
 */
#include "diskops/kept_parts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "corvel.h"
#include "frame/host_binding.h"
#include "frame/zem_report.h"
#include "corvel_io.h"

namespace {

struct KeptPart {
    ConfinedPath target;
    std::string part;
    int64_t noted_ms = 0;
};

// By the target's path: a part noted again is kept from its latest note.
std::map<std::string, KeptPart> g_parts;
// The time of the last expire tick: 0 before the first one and after forget_kept_parts.
int64_t g_now_ms = 0;

// Removes the part unless a store writes it now; true when it is gone.
bool remove_part(const KeptPart &kept, int hours)
{
    std::string name;
    const ScopedFd dir(kept.target.open_parent(&name, OS_BENEATH_NOFOLLOW_LAST));
    if (dir.get() < 0) return true; // its folder is gone, and the part with it
    const ScopedFd fd(corvel::io().openat(dir.get(), kept.part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.get() < 0) return true;
    struct stat status {};
    if (corvel::io().fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
    // A store holds its part locked while it writes it, so the lock fails and the part stays
    // tracked.
    if (corvel::io().flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (corvel::io().unlinkat(dir.get(), kept.part.c_str(), 0) == 0) {
        const std::string shown = kept.target.shown() + " (" + kept.part + ")";
        zem_report(ZEM_MSG_ERROR, ZEM_RC_KEPT_PART_REMOVED, shown.c_str(), hours, 0);
    }
    return true;
}

} // namespace

int part_keep_hours()
{
    // The upper bound of INT_MAX / 3600 keeps hours * 3600 within an int.
    return zem_attrib_whole("zem_part_keep_hours", 1, INT_MAX / 3600, kDefaultPartKeepHours);
}

void note_kept_part(const ConfinedPath &target, const std::string &part_name)
{
    // Only a target not yet tracked makes room; a target that is noted again just replaces its own
    // entry.
    if (g_parts.size() >= kKeptPartsTracked && !g_parts.count(target.shown())) {
        auto oldest = g_parts.begin();
        for (auto it = g_parts.begin(); it != g_parts.end(); ++it)
            if (it->second.noted_ms < oldest->second.noted_ms) oldest = it;
        remove_part(oldest->second, part_keep_hours());
        g_parts.erase(oldest);
    }
    g_parts[target.shown()] = KeptPart{target, part_name, g_now_ms};
}

void expire_kept_parts(int64_t now_ms)
{
    g_now_ms = now_ms;
    if (g_parts.empty()) return;
    const int hours = part_keep_hours();
    // For example, 24 hours gives 24 * 3600 * 1000 = 86,400,000 ms.
    const int64_t keep_ms = int64_t(hours) * 3600 * 1000;
    for (auto it = g_parts.begin(); it != g_parts.end();) {
        if (now_ms - it->second.noted_ms < keep_ms) {
            ++it;
        } else if (remove_part(it->second, hours)) {
            it = g_parts.erase(it);
        } else {
            it->second.noted_ms = now_ms; // being written again: kept from now
            ++it;
        }
    }
}

void forget_kept_parts()
{
    g_parts.clear();
    g_now_ms = 0;
}
