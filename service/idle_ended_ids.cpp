/*
 * Keeps each id's latest mark in a map, tagged with a serial, and every (id, serial) pair in a
 * deque in marking order. A pair whose serial no longer matches the map is stale and is only
 * dropped, so marking again or erasing needs no deque search.
 */
#include "service/idle_ended_ids.h"

#include <new>

void IdleEndedIds::add(int id, int64_t now) noexcept
{
    const uint64_t serial = next_serial_++;
    try {
        order_.emplace_back(id, serial);
        marked_[id] = Mark{now, serial};
    } catch (const std::bad_alloc &) {
        // Also removes an earlier mark of id, so a failure leaves it unmarked; a pair already
        // queued just turns stale.
        marked_.erase(id);
        return;
    }
    while (marked_.size() > kCapacity) drop_oldest();
    // Pairs of marks made again or forgotten never outnumber the marks by much.
    while (order_.size() > 2 * kCapacity) drop_oldest();
}

void IdleEndedIds::drop_oldest() noexcept
{
    const auto [id, serial] = order_.front();
    order_.pop_front();
    const auto found = marked_.find(id);
    if (found != marked_.end() && found->second.serial == serial) marked_.erase(found);
}

void IdleEndedIds::expire(int64_t now, int64_t keep) noexcept
{
    while (!order_.empty()) {
        const auto found = marked_.find(order_.front().first);
        const bool live = found != marked_.end() && found->second.serial == order_.front().second;
        if (live && now - found->second.when < keep) break;
        drop_oldest();
    }
}
