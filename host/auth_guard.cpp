/*
 * Keeps two token buckets per source string, held as doubles and brought up to date only when the
 * source is touched: entry() finds or creates the record and refill() adds the time passed since
 * its last update before any decision is made. admit() spends an attempt or hands out a turn to
 * wait, waited() and succeeded() adjust the record afterwards, and may_log() spends from the line
 * bucket. Records leave the table only through forget(), called by sweep() or by entry() when the
 * table is full, and forget() reports any untold line count through note_.
 */
#include "auth_guard.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zem::host {

AuthGuard::AuthGuard(Limits limits, std::function<void(const std::string &)> note)
    : limits_(limits), note_(std::move(note)) {}

void AuthGuard::refill(Source &s, Clock::time_point now) const {
    // A time at or before the last update adds nothing, so a clock value older than the record
    // never drains a bucket.
    if (now <= s.updated) return;
    const double passed = std::chrono::duration<double>(now - s.updated).count();
    // With refill at 1 s and 2.5 s passed, 2.5 attempts are added and capped at burst: 4 becomes
    // 5, not 6.5.
    s.attempts = std::min(limits_.burst, s.attempts + passed / std::chrono::duration<double>(limits_.refill).count());
    s.lines = std::min(limits_.log_burst, s.lines + passed / std::chrono::duration<double>(limits_.log_refill).count());
    s.updated = now;
}

void AuthGuard::forget(std::unordered_map<std::string, Source>::iterator it) {
    if (it->second.left_out > 0 && note_)
        note_("tcp: left out " + std::to_string(it->second.left_out) + " lines about connections from " + it->first +
              " that did not authenticate");
    sources_.erase(it);
}

AuthGuard::Source *AuthGuard::entry(const std::string &source, Clock::time_point now) {
    if (const auto it = sources_.find(source); it != sources_.end()) {
        refill(it->second, now);
        return &it->second;
    }
    // A full table drops the least recently updated source that has no attempt waiting, so a
    // waiting source is still found by its later waited() call; when every source has one waiting,
    // callers get null.
    if (sources_.size() >= limits_.max_sources) {
        auto oldest = sources_.end();
        for (auto it = sources_.begin(); it != sources_.end(); ++it)
            if (it->second.waiting == 0 && (oldest == sources_.end() || it->second.updated < oldest->second.updated))
                oldest = it;
        if (oldest == sources_.end()) return nullptr;
        forget(oldest);
    }
    // A new source starts with both buckets full.
    Source &fresh = sources_[source];
    fresh.attempts = limits_.burst;
    fresh.lines = limits_.log_burst;
    fresh.updated = now;
    return &fresh;
}

AuthGuard::Admission AuthGuard::admit(const std::string &source, Clock::time_point now) {
    Source *s = entry(source, now);
    if (!s) return {Admission::refuse, {}};
    if (s->attempts >= 1) {
        s->attempts -= 1;
        return {Admission::check, {}};
    }
    if (s->waiting >= limits_.max_waiting) return {Admission::refuse, {}};
    ++s->waiting;
    // Each waiting attempt has a turn of its own, in the order they came;
    // rounded up, so that the bucket holds an attempt when the turn comes.
    const auto missing =
        std::chrono::duration<double>(limits_.refill) * (static_cast<double>(s->waiting) - s->attempts);
    // With refill at 1 s, 0.3 attempts in the bucket and this the second waiter, missing is 1 s ×
    // (2 − 0.3) = 1.7 s.
    return {Admission::wait, now + std::chrono::ceil<Clock::duration>(missing)};
}

void AuthGuard::waited(const std::string &source) {
    // The count drops only while it is above zero, so an extra call cannot wrap the unsigned
    // count.
    if (const auto it = sources_.find(source); it != sources_.end() && it->second.waiting > 0) --it->second.waiting;
}

void AuthGuard::succeeded(const std::string &source, Clock::time_point now) {
    // The attempt goes back only up to burst; the refill in entry() may already have filled it.
    if (Source *s = entry(source, now)) s->attempts = std::min(limits_.burst, s->attempts + 1);
}

bool AuthGuard::may_log(const std::string &source, Clock::time_point now, std::uint64_t &left_out) {
    Source *s = entry(source, now);
    // Without a record nothing is counted; otherwise left_out grows until a line is allowed.
    if (!s || s->lines < 1) {
        if (s) ++s->left_out;
        return false;
    }
    s->lines -= 1;
    left_out = std::exchange(s->left_out, 0);
    return true;
}

void AuthGuard::sweep(Clock::time_point now) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        // next is taken before forget() erases it, since erasing invalidates only the erased
        // iterator.
        const auto next = std::next(it);
        if (it->second.waiting == 0 && now - it->second.updated >= limits_.forget) forget(it);
        it = next;
    }
}

} // namespace zem::host
