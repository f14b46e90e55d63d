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
// kept (the one heard from least recently is forgotten first), the ids of
// one requester and the ids of all. Every way a mapping ends hands back its
// host id, so that the transport can end the plug-in's transfer.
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
    };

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
                    std::vector<std::uint32_t> &ended);
    // Where a message the service sends on channel goes.
    Outbound outbound(std::string_view channel, const std::uint8_t *data, std::size_t size) const;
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

    Requester &heard_locked(const std::string &subject, std::vector<std::uint32_t> &ended);
    void forget_oldest_locked(std::vector<std::uint32_t> &ended);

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
