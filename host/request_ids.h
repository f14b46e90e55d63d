// Request ids per requester.
//
// The plug-in keys its transfers by request id alone, and every requester
// picks its own ids. So that two requesters using the same id never meet,
// the transports map each (requester, id) pair to a host-wide id on the way
// in and back on the way out: the plug-in sees only host ids, and a reply
// whose host id has no mapping belongs to nobody.
//
// A requester is whatever a transport can tell apart (a TCP connection, a
// NATS reply inbox), named by a number the transport chooses; 0 is reserved
// for messages that come without a requester of their own (NATS requests
// without a reply subject), whose ids pass unchanged. Host ids handed out
// avoid every id such a message used lately.
//
// Every mapping ends: when its requester goes (forget), when the requester
// holds more than its share (the oldest is retired), or when it has seen no
// message for an idle time (expire). Each way returns the host ids that
// ended, so that the transport can tell the plug-in to end their transfers.
// Safe to use from several threads.
#pragma once

#include "wire/request_id.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <deque>
#include <vector>

namespace zem::host {

class RequestIds {
public:
    using Clock = std::chrono::steady_clock;

    struct Owner {
        std::uint64_t requester = 0;
        std::int32_t id = 0;
    };

    // A requester holds at most max_per_requester mappings at once.
    explicit RequestIds(std::size_t max_per_requester = 4096);

    // The host id for a requester's id, made on first use; the mapping's idle
    // time starts again. When making it retired the requester's oldest
    // mapping, its host id is added to `ended`.
    std::uint32_t inbound(std::uint64_t requester, std::int32_t id, std::vector<std::uint32_t> &ended);
    // True when the requester's id has a mapping already (a transfer it
    // began, not a new one).
    bool holds(std::uint64_t requester, std::int32_t id) const;
    // The host id of an existing mapping, whose idle time starts again; it
    // stays finished if it was. nullopt when there is none.
    std::optional<std::uint32_t> touch(std::uint64_t requester, std::int32_t id);
    // Notes that the service sent the last answer of host_id's transfer:
    // its mapping may end to make room. A new request of the same id makes
    // it running again (inbound).
    void finished(std::uint32_t host_id);
    // Ends the finished mapping that finished first, of `requester` alone
    // when given; its host id, or nullopt when every mapping still runs.
    std::optional<std::uint32_t> retire_finished(std::optional<std::uint64_t> requester);
    // Mappings the requester holds, and those of them still running.
    std::size_t held_by(std::uint64_t requester) const;
    std::size_t running_of(std::uint64_t requester) const;
    // Notes an id that came with requester 0 and passes unchanged.
    void pass_through(std::int32_t id);
    // True when id came with requester 0 lately (among the ids remembered).
    bool passed_through(std::int32_t id) const;
    // Who a host id belongs to; nullopt when nobody holds it.
    std::optional<Owner> outbound(std::uint32_t host_id) const;
    // Ends every mapping of requester; their host ids.
    std::vector<std::uint32_t> forget(std::uint64_t requester);
    // Ends the mappings that saw no message since before `cutoff`.
    std::vector<std::uint32_t> expire(Clock::time_point cutoff);
    std::size_t size() const;

private:
    struct Mapping {
        Owner owner;
        Clock::time_point used;
        bool finished = false;
        std::uint64_t finish_mark = 0; // tells a current entry of finished_order_ from a stale one
    };
    struct Counts {
        std::size_t held = 0;
        std::size_t running = 0;
    };
    struct Key {
        std::uint64_t requester;
        std::int32_t id;
        bool operator<(const Key &other) const {
            return requester != other.requester ? requester < other.requester : id < other.id;
        }
    };
    std::uint32_t allocate();
    void end(std::uint32_t host_id);
    void compact_finished();

    const std::size_t max_per_requester_;
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::unordered_map<std::uint32_t, Mapping> by_host_id_;
    std::map<Key, std::uint32_t> by_owner_;
    // Host ids of each requester, oldest first (ended ones are skipped lazily).
    std::unordered_map<std::uint64_t, std::deque<std::uint32_t>> order_;
    // Ids lately seen from requester 0, oldest first, bounded.
    std::deque<std::int32_t> raw_order_;
    std::unordered_multiset<std::int32_t> raw_ids_;
    std::unordered_map<std::uint64_t, Counts> counts_;
    // Finished mappings, first finished first, with their marks (stale
    // entries are skipped and compacted away).
    std::deque<std::pair<std::uint32_t, std::uint64_t>> finished_order_;
    std::uint64_t next_mark_ = 1;
};

using wire::request_id_of;
using wire::set_request_id;
using wire::action_of;
using wire::flags_of;
using wire::final_of;
// The encoded ZEM_TERMINATE record that ends the transfer of host_id.
std::vector<std::uint8_t> terminate_record(std::uint32_t host_id);
// The encoded answer that refuses a request of `action` with `code`, in the
// form the service answers that action's refusals; empty for an action that
// is never answered (a prepare, a terminate, an acknowledgement).
std::vector<std::uint8_t> refusal_record(std::uint32_t id, std::uint32_t action, int code);

} // namespace zem::host
