/*
 * Maps request ids between requesters, known by their reply subjects, and the host ids the plug-in
 * sees. Each requester gets a rising number and a place in a most-recently-heard list indexed by
 * subject and by number. An inbound message's id is rewritten to a host id held in ids_; an
 * outbound message's host id is mapped back and sent to the requester's subject followed by the
 * channel. Requesters, ids per requester and ids overall are all bounded, and host ids ended to
 * make room are handed back through ended. One mutex guards all state.
 */
#include "inbox_routes.h"

#include "wire/zem_request_data.h"

#include <algorithm>
#include <iterator>

namespace zem::host {

namespace {

constexpr std::size_t kMaxReplySubject = 255;
// Requesters looked at, least recently heard first, for one to forget.
constexpr std::size_t kIdleLookLimit = 64;

} // namespace

// Accepts printable ASCII without spaces, '*' or '>', and no empty token: "a.b" passes, while
// ".a", "a." and "a..b" fail. previous starts as '.', so a leading dot counts as a doubled one.
bool is_plain_subject(std::string_view subject) {
    if (subject.empty() || subject.size() > kMaxReplySubject) return false;
    char previous = '.';
    for (const char c : subject) {
        if (c < '!' || c > '~' || c == '*' || c == '>') return false;
        if (c == '.' && previous == '.') return false;
        previous = c;
    }
    return previous != '.';
}

// At least one requester and one id per requester are allowed, and the overall id limit is never
// below the per-requester one.
InboxRoutes::InboxRoutes(const InboxLimits &limits)
    : limits_{std::max<std::size_t>(1, limits.requesters),
              std::max<std::size_t>(1, limits.ids_per_requester),
              std::max(limits.ids, limits.ids_per_requester)},
      ids_(limits_.ids_per_requester) {}

// A known subject moves to the front and has its time refreshed; a new one gets the next number,
// after forgetting an idle requester if the list is full, or null when none is idle.
InboxRoutes::Requester *InboxRoutes::heard_locked(const std::string &subject,
                                                   std::vector<std::uint32_t> &ended) {
    const auto now = Clock::now();
    const auto found = by_subject_.find(subject);
    if (found != by_subject_.end()) {
        recent_.splice(recent_.begin(), recent_, found->second);
        found->second->heard = now;
        return &*found->second;
    }
    if (recent_.size() >= limits_.requesters && !forget_idle_locked(ended)) return nullptr;
    recent_.push_front(Requester{subject, next_number_++, now});
    by_subject_.emplace(subject, recent_.begin());
    by_number_.emplace(recent_.front().number, recent_.begin());
    return &recent_.front();
}

bool InboxRoutes::forget_idle_locked(std::vector<std::uint32_t> &ended) {
    // A bounded look, so that a flood of newcomers costs little each; past
    // it the newcomer is refused rather than a running transfer ended.
    std::size_t looked = 0;
    // Walks from the back, the least recently heard, looking at most at kIdleLookLimit requesters;
    // only one with no running transfer is forgotten.
    for (auto it = recent_.end(); it != recent_.begin() && looked < kIdleLookLimit; ++looked) {
        --it;
        if (ids_.running_of(it->number) == 0) {
            forget_locked(it, ended);
            return true;
        }
    }
    return false;
}

void InboxRoutes::forget_locked(Position requester, std::vector<std::uint32_t> &ended) {
    const auto gone = ids_.forget(requester->number);
    ended.insert(ended.end(), gone.begin(), gone.end());
    // The indexes are erased while requester still points into the list; the list entry goes last
    // because erasing it invalidates the subject those erases read.
    by_number_.erase(requester->number);
    by_subject_.erase(requester->subject);
    recent_.erase(requester);
}

// Makes room first within the requester's own ids and then overall, each by retiring one finished
// id into ended; false when there is nothing finished to retire.
bool InboxRoutes::room_locked(std::uint64_t requester, std::vector<std::uint32_t> &ended) {
    if (ids_.held_by(requester) >= limits_.ids_per_requester) {
        const auto retired = ids_.retire_finished(requester);
        if (!retired) return false;
        ended.push_back(*retired);
    }
    if (ids_.size() >= limits_.ids) {
        const auto retired = ids_.retire_finished(std::nullopt);
        if (!retired) return false;
        ended.push_back(*retired);
    }
    return true;
}

InboxRoutes::Inbound InboxRoutes::inbound(std::string_view reply,
                                          std::vector<std::uint8_t> &payload,
                                          std::vector<std::uint32_t> &ended, Channel channel) {
    const auto id = request_id_of(payload.data(), payload.size());
    std::lock_guard lock(mutex_);
    if (reply.empty()) {
        // A message without a reply subject is delivered as it is; its id is recorded as passed
        // through unless that id is a host id in use.
        if (!id) return Inbound::deliver;
        if (ids_.outbound(*id)) return Inbound::id_taken;
        ids_.pass_through(static_cast<std::int32_t>(*id));
        return Inbound::deliver;
    }
    if (!is_plain_subject(reply)) return Inbound::bad_reply_subject;
    // Too short to carry an id: the plug-in refuses it as it would any.
    if (!id) return Inbound::deliver;
    const auto requester_id = static_cast<std::int32_t>(*id);
    const std::string subject(reply);
    const auto known = by_subject_.find(subject);
    // The requester already holds this id, so its mapping is used.
    if (known != by_subject_.end() && ids_.holds(known->second->number, requester_id)) {
        Requester &requester = *heard_locked(subject, ended);
        // An acknowledgement keeps the transfer as it is; a request of the
        // id runs it (again).
        const auto host_id = channel == Channel::ack
                                 ? ids_.touch(requester.number, requester_id)
                                 : std::optional(ids_.inbound(requester.number, requester_id, ended));
        if (!host_id) return Inbound::no_transfer;
        set_request_id(payload.data(), *host_id);
        return Inbound::deliver;
    }
    // No mapping. A terminate has nothing to end, and a store's later chunk
    // belongs to a store that is over. An acknowledgement may come in
    // before the request it follows (the two subjects keep no order between
    // them), so it makes a mapping as a request does.
    const auto action = action_of(payload.data(), payload.size());
    if (channel == Channel::request && action == std::uint32_t(ZEM_TERMINATE)) return Inbound::no_transfer;
    const auto flags = flags_of(payload.data(), payload.size());
    // A later chunk of a store that has no mapping is answered as ended.
    if (channel == Channel::request && action == std::uint32_t(ZEM_STORE) && flags && (*flags & ZEM_FLAG_CONTINUES))
        return Inbound::ended;
    Requester *requester = heard_locked(subject, ended);
    // Refused when the requester list or its ids are full and nothing can be retired.
    if (!requester || !room_locked(requester->number, ended)) return Inbound::busy;
    const std::uint32_t host_id = ids_.inbound(requester->number, requester_id, ended);
    set_request_id(payload.data(), host_id);
    return Inbound::deliver;
}

InboxRoutes::Outbound InboxRoutes::outbound(std::string_view channel, const std::uint8_t *data,
                                            std::size_t size) {
    const auto id = request_id_of(data, size);
    // A message too short to carry an id gets the default result.
    if (!id) return {};
    std::lock_guard lock(mutex_);
    const auto owner = ids_.outbound(*id);
    if (!owner) {
        Outbound out;
        // A host id nobody owns is dropped unless it came in without a reply subject.
        if (!ids_.passed_through(static_cast<std::int32_t>(*id))) out.kind = Outbound::drop;
        return out;
    }
    const auto requester = by_number_.find(owner->requester);
    if (requester == by_number_.end()) return {Outbound::drop, {}, {}};
    // A final message marks the id finished, so it may be retired to make room.
    if (const auto final = final_of(data, size); final && *final != 0) ids_.finished(*id);
    Outbound out{Outbound::requester, requester->second->subject, {data, data + size}};
    // The reply goes to the requester's subject plus the channel: "reply.x" and "svc" give
    // "reply.x.svc", with the requester's own id put back.
    out.subject.append(".").append(channel);
    set_request_id(out.payload.data(), static_cast<std::uint32_t>(owner->id));
    return out;
}

std::vector<std::uint32_t> InboxRoutes::expire(Clock::time_point cutoff) {
    std::lock_guard lock(mutex_);
    auto ended = ids_.expire(cutoff);
    while (!recent_.empty() && recent_.back().heard < cutoff) forget_locked(std::prev(recent_.end()), ended);
    return ended;
}

std::size_t InboxRoutes::requesters() const {
    std::lock_guard lock(mutex_);
    return recent_.size();
}

} // namespace zem::host
