// The request ids of stores that the idle purge ended. A late chunk of such
// a store must not start its file anew at offset 0 (and be acknowledged as
// if the file were whole): it is refused instead. The marks are bounded in
// number (the oldest goes first) and in time, and a terminate or a
// completed transfer leaves none, so an id may be used again after those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

class IdleEndedIds {
public:
    static constexpr size_t kCapacity = 4096;

    // Marks id at time now (ms of the purge clock); a failed allocation
    // leaves it unmarked.
    void add(int id, int64_t now) noexcept;
    bool contains(int id) const { return marked_.count(id) != 0; }
    void erase(int id) noexcept { marked_.erase(id); }
    // Forgets the marks made keep ms or more before now.
    void expire(int64_t now, int64_t keep) noexcept;
    size_t size() const { return marked_.size(); }

private:
    void drop_oldest() noexcept;

    struct Mark {
        int64_t when;     // on the purge clock
        uint64_t serial;  // which add made it
    };
    std::unordered_map<int, Mark> marked_;
    // (id, serial) in marking order; a pair whose mark was made again or
    // forgotten is skipped when it comes up.
    std::deque<std::pair<int, uint64_t>> order_;
    uint64_t next_serial_ = 0;
};
