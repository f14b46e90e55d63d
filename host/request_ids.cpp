/*
 * Gives each (requester, request id) pair a host id for the plug-in, maps it back for replies, and
 * ends mappings when a requester exceeds its share, when a finished one is retired, when idle, or
 * when the requester is forgotten. Every public method takes mutex_, and the helpers allocate, end
 * and compact_finished expect it already held. by_owner_ and by_host_id_ are the two directions of
 * one mapping, counts_ keeps each requester's held and running totals, and order_ lists its host
 * ids oldest first. end updates only the maps and counts, so order_ and finished_order_ keep stale
 * host ids that later scans detect and skip.
 */
#include "request_ids.h"

#include "wire/zem_request_data.h"

#include <algorithm>

namespace zem::host {

namespace {

// Ids lately seen from requester 0 that host ids keep clear of.
constexpr std::size_t kRawIdsRemembered = 65536;

} // namespace

// A share of 0 is taken as 1.
RequestIds::RequestIds(std::size_t max_per_requester)
    : max_per_requester_(std::max<std::size_t>(1, max_per_requester)) {}

std::uint32_t RequestIds::allocate() {
    for (;;) {
        // Ids rise from next_, and a wrap skips 0: candidate 0xFFFFFFFF leaves next_ at 1, so 0 is
        // never returned.
        const std::uint32_t candidate = next_++;
        if (next_ == 0) next_ = 1;
        // Ids still mapped and ids recorded by pass_through are skipped, so a host id never equals
        // a raw id lately seen unchanged.
        if (candidate == 0 || by_host_id_.contains(candidate) ||
            raw_ids_.contains(static_cast<std::int32_t>(candidate)))
            continue;
        return candidate;
    }
}

void RequestIds::end(std::uint32_t host_id) {
    const auto it = by_host_id_.find(host_id);
    if (it == by_host_id_.end()) return;
    const auto requester = it->second.owner.requester;
    const auto counts = counts_.find(requester);
    // When held reaches 0 the requester's entry goes, so held_by and running_of then report 0.
    if (counts != counts_.end()) {
        --counts->second.held;
        // finished already took a finished mapping off running, so only an unfinished one is
        // subtracted here.
        if (!it->second.finished) --counts->second.running;
        if (counts->second.held == 0) counts_.erase(counts);
    }
    // order_ and finished_order_ keep this host id; their scans treat it as stale once it is gone
    // or owned by another requester.
    by_owner_.erase(Key{requester, it->second.owner.id});
    by_host_id_.erase(it);
}

void RequestIds::compact_finished() {
    std::erase_if(finished_order_, [&](const std::pair<std::uint32_t, std::uint64_t> &entry) {
        const auto it = by_host_id_.find(entry.first);
        // An entry is stale if its mapping ended, was restarted by inbound, or finished again
        // under a newer mark.
        return it == by_host_id_.end() || !it->second.finished || it->second.finish_mark != entry.second;
    });
}

std::uint32_t RequestIds::inbound(std::uint64_t requester, std::int32_t id,
                                  std::vector<std::uint32_t> &ended) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const auto found = by_owner_.find(Key{requester, id});
    if (found != by_owner_.end()) {
        Mapping &mapping = by_host_id_[found->second];
        mapping.used = now;
        if (mapping.finished) {
            // A new request of the same id: its transfer runs again.
            mapping.finished = false;
            ++counts_[requester].running;
        }
        return found->second;
    }
    auto &order = order_[requester];
    // Drop the ids that ended meanwhile from the front; retire the oldest
    // live one when the requester is at its share.
    std::size_t live = 0;
    // Host ids that ended, or were reused for another requester, are not counted.
    for (const auto host_id : order) {
        const auto it = by_host_id_.find(host_id);
        if (it != by_host_id_.end() && it->second.owner.requester == requester) ++live;
    }
    // With a share of 2 and order [5 ended, 7, 9]: 5 is popped as stale, 7 is ended with live at
    // 2, then 9 stops the loop at live 1. Stale ids behind the first kept one stay until a later
    // pass.
    while (!order.empty()) {
        const std::uint32_t oldest = order.front();
        const auto it = by_host_id_.find(oldest);
        const bool alive = it != by_host_id_.end() && it->second.owner.requester == requester;
        if (alive && live < max_per_requester_) break;
        order.pop_front();
        if (alive) {
            end(oldest);
            ended.push_back(oldest);
            --live;
        }
    }
    // The ids ended above are reported in ended before this one is added, so the requester holds
    // at most its share afterwards.
    const std::uint32_t host_id = allocate();
    by_host_id_.emplace(host_id, Mapping{Owner{requester, id}, now});
    by_owner_.emplace(Key{requester, id}, host_id);
    Counts &counts = counts_[requester];
    ++counts.held;
    ++counts.running;
    order.push_back(host_id);
    return host_id;
}

void RequestIds::pass_through(std::int32_t id) {
    std::lock_guard lock(mutex_);
    // Only a repeat of the newest id is skipped; older repeats get a second entry, and each trim
    // erases one element for the oldest entry.
    if (!raw_order_.empty() && raw_order_.back() == id) return;
    raw_order_.push_back(id);
    raw_ids_.insert(id);
    if (raw_order_.size() > kRawIdsRemembered) {
        raw_ids_.erase(raw_ids_.find(raw_order_.front()));
        raw_order_.pop_front();
    }
}

bool RequestIds::passed_through(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    return raw_ids_.contains(id);
}

bool RequestIds::holds(std::uint64_t requester, std::int32_t id) const {
    std::lock_guard lock(mutex_);
    return by_owner_.contains(Key{requester, id});
}

// Unlike inbound, this neither creates a mapping nor restarts a finished transfer; it only
// refreshes the idle time.
std::optional<std::uint32_t> RequestIds::touch(std::uint64_t requester, std::int32_t id) {
    std::lock_guard lock(mutex_);
    const auto found = by_owner_.find(Key{requester, id});
    if (found == by_owner_.end()) return std::nullopt;
    by_host_id_[found->second].used = Clock::now();
    return found->second;
}

void RequestIds::finished(std::uint32_t host_id) {
    std::lock_guard lock(mutex_);
    const auto it = by_host_id_.find(host_id);
    if (it == by_host_id_.end() || it->second.finished) return;
    it->second.finished = true;
    // The mark rises with every finish, so a queued entry is valid only for the finish that queued
    // it.
    it->second.finish_mark = next_mark_++;
    --counts_[it->second.owner.requester].running;
    finished_order_.emplace_back(host_id, it->second.finish_mark);
    // Stale entries never outnumber the mappings for long.
    if (finished_order_.size() > 2 * by_host_id_.size() + 64) compact_finished();
}

// Returns the host id of the oldest mapping still finished, of requester if one is given, after
// ending it; stale entries met on the way are erased, while entries of other requesters stay in
// place.
std::optional<std::uint32_t> RequestIds::retire_finished(std::optional<std::uint64_t> requester) {
    std::lock_guard lock(mutex_);
    for (auto entry = finished_order_.begin(); entry != finished_order_.end();) {
        const auto it = by_host_id_.find(entry->first);
        if (it == by_host_id_.end() || !it->second.finished || it->second.finish_mark != entry->second) {
            entry = finished_order_.erase(entry);
            continue;
        }
        if (requester && it->second.owner.requester != *requester) {
            ++entry;
            continue;
        }
        const std::uint32_t host_id = entry->first;
        finished_order_.erase(entry);
        end(host_id);
        return host_id;
    }
    return std::nullopt;
}

std::size_t RequestIds::held_by(std::uint64_t requester) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(requester);
    return it == counts_.end() ? 0 : it->second.held;
}

std::size_t RequestIds::running_of(std::uint64_t requester) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(requester);
    return it == counts_.end() ? 0 : it->second.running;
}

std::optional<RequestIds::Owner> RequestIds::outbound(std::uint32_t host_id) const {
    std::lock_guard lock(mutex_);
    const auto it = by_host_id_.find(host_id);
    if (it == by_host_id_.end()) return std::nullopt;
    return it->second.owner;
}

// Every live mapping of the requester is ended and its order list dropped; the ended host ids are
// returned.
std::vector<std::uint32_t> RequestIds::forget(std::uint64_t requester) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ended;
    const auto order = order_.find(requester);
    if (order == order_.end()) return ended;
    for (const auto host_id : order->second) {
        const auto it = by_host_id_.find(host_id);
        if (it == by_host_id_.end() || it->second.owner.requester != requester) continue;
        end(host_id);
        ended.push_back(host_id);
    }
    order_.erase(order);
    return ended;
}

// Ids are collected first and ended afterwards, since end erases from by_host_id_, which the first
// loop walks.
std::vector<std::uint32_t> RequestIds::expire(Clock::time_point cutoff) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ended;
    for (const auto &[host_id, mapping] : by_host_id_)
        if (mapping.used < cutoff) ended.push_back(host_id);
    for (const auto host_id : ended) end(host_id);
    // Requesters left without a live mapping keep no order either.
    for (auto it = order_.begin(); it != order_.end();) {
        auto &order = it->second;
        std::erase_if(order, [&](std::uint32_t host_id) {
            const auto found = by_host_id_.find(host_id);
            return found == by_host_id_.end() || found->second.owner.requester != it->first;
        });
        it = order.empty() ? order_.erase(it) : std::next(it);
    }
    return ended;
}

std::size_t RequestIds::size() const {
    std::lock_guard lock(mutex_);
    return by_host_id_.size();
}

// Shapes the refusal as each action's reply: the code as action for store and remove (remove also
// final), or ZEM_FAILED with the code in offset for retrieve and disk usage. Any other action gets
// an empty vector.
std::vector<std::uint8_t> refusal_record(std::uint32_t id, std::uint32_t action, int code) {
    zem_request_data record{};
    record.request_id = static_cast<std::int32_t>(id);
    switch (action) {
    case ZEM_STORE: record.action = code; break;
    case ZEM_REMOVE:
        record.action = code;
        record.final = 1;
        break;
    case ZEM_RETRIEVE:
    case ZEM_DISK_USAGE:
        record.action = ZEM_FAILED;
        record.offset = code;
        break;
    default: return {};
    }
    std::vector<std::uint8_t> bytes(ZEM_REPLY_BUFFER_BYTES);
    const int length = zem_encode_record(&record, reinterpret_cast<char *>(bytes.data()),
                                         static_cast<int>(bytes.size()), 0);
    // A failed encoding (length 0 or less) yields an empty vector instead of a zero-filled buffer.
    bytes.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return bytes;
}

// Only the id and ZEM_TERMINATE are set; the encoding goes into a 64-byte buffer and is empty if
// it fails.
std::vector<std::uint8_t> terminate_record(std::uint32_t host_id) {
    zem_request_data record{};
    record.request_id = static_cast<std::int32_t>(host_id);
    record.action = ZEM_TERMINATE;
    std::vector<std::uint8_t> bytes(64);
    const int length = zem_encode_record(&record, reinterpret_cast<char *>(bytes.data()),
                                         static_cast<int>(bytes.size()), 0);
    bytes.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return bytes;
}

} // namespace zem::host
