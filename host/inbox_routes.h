// Which NATS requester each message belongs to, and where the service's
// messages for it go.
//
// A message that carries a reply subject R comes from requester R. Its
// request id is mapped to a host-wide id (request_ids.h) before the plug-in
// sees it, and every message the service sends for that host id goes back
// with the requester's own id on "R.<channel>", and nowhere else. A message
// without a reply subject passes unchanged and the answers to it go on the
// plain channel subject, as peers that send no reply subject expect; such a
// message may not use an id that a requester's mapping holds, so it cannot
// reach another requester's transfer. An outgoing message whose host id
// nobody holds and that no such peer used lately belongs to a transfer whose
// requester is gone: it is dropped, never published for all to see.
//
// What requesters can make the routes hold is bounded: the reply subjects
// kept, the ids of one requester and the ids of all. Room is never made by
// ending a transfer that runs: a mapping whose last answer went out
// (finished) ends first, a requester without a running transfer is
// forgotten first, and when neither is found the newcomer is refused as
// busy. A terminate of a transfer the requester does not hold makes no
// mapping and no requester; a store's later
// chunk (ZEM_FLAG_CONTINUES) whose mapping ended is refused, never taken
// for a new store. Every way a mapping ends hands back its host id, so
// that the transport can end the plug-in's transfer.
// Safe to use from several threads.
#pragma once

#include "request_ids.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zem::host {

struct InboxLimits {
    std::size_t requesters = 65536;       // reply subjects kept at once
    std::size_t ids_per_requester = 1024; // mappings of one requester
    std::size_t ids = 262144;             // mappings of all requesters together
};

class InboxRoutes {
public:
    using Clock = RequestIds::Clock;

    enum class Inbound {
        deliver,           // hand the (rewritten) payload to the plug-in
        bad_reply_subject, // drop: the reply subject is not a plain subject
        id_taken,          // drop: no reply subject, and a requester's mapping holds the id
        no_transfer,       // drop: it needs a transfer of the requester and there is none
        ended,             // refuse: a store's later chunk whose transfer ended
        busy,              // refuse: no room for another transfer that runs
    };
    // Where a message came in: requests, or the acknowledgements of data
    // chunks (which never start a transfer).
    enum class Channel { request, ack };

    struct Outbound {
        enum Kind { plain, requester, drop };
        Kind kind = plain;
        std::string subject;               // requester: "R.<channel>"
        std::vector<std::uint8_t> payload; // requester: the bytes with the requester's id
    };

    explicit InboxRoutes(const InboxLimits &limits);

    // A message received with reply subject `reply` (empty: none). For a
    // requester the payload's id is rewritten to its host id. Host ids whose
    // mappings ended to make room are added to `ended`.
    Inbound inbound(std::string_view reply, std::vector<std::uint8_t> &payload,
                    std::vector<std::uint32_t> &ended, Channel channel = Channel::request);
    // Where a message the service sends on channel goes. A message with
    // `final` set is its transfer's last answer: the mapping is finished.
    Outbound outbound(std::string_view channel, const std::uint8_t *data, std::size_t size);
    // Ends the mappings and forgets the requesters not heard from since
    // before cutoff; the host ids that ended.
    std::vector<std::uint32_t> expire(Clock::time_point cutoff);

    std::size_t requesters() const;
    std::size_t ids() const { return ids_.size(); }

private:
    struct Requester {
        std::string subject;
        std::uint64_t number;
        Clock::time_point heard;
    };
    using Position = std::list<Requester>::iterator;

    // The requester of subject, made when new; nullptr when the subjects
    // kept are at their bound and none may be forgotten.
    Requester *heard_locked(const std::string &subject, std::vector<std::uint32_t> &ended);
    // Forgets a requester without a running transfer among those heard
    // from least recently; false when there is none.
    bool forget_idle_locked(std::vector<std::uint32_t> &ended);
    void forget_locked(Position requester, std::vector<std::uint32_t> &ended);
    // Room for one more mapping of requester: finished ones end for it.
    bool room_locked(std::uint64_t requester, std::vector<std::uint32_t> &ended);

    const InboxLimits limits_;
    RequestIds ids_;
    mutable std::mutex mutex_;
    std::uint64_t next_number_ = 1;
    std::list<Requester> recent_; // heard from most recently first
    std::unordered_map<std::string, Position> by_subject_;
    std::unordered_map<std::uint64_t, Position> by_number_;
};

// True for a subject a requester may give as its reply subject: 1 to 255
// printable ASCII characters without spaces or the wildcards '*' and '>',
// in tokens of at least one character separated by single dots.
bool is_plain_subject(std::string_view subject);

} // namespace zem::host
