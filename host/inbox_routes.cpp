#include "inbox_routes.h"

#include <algorithm>

namespace zem::host {

namespace {

constexpr std::size_t kMaxReplySubject = 255;

} // namespace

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

InboxRoutes::InboxRoutes(const InboxLimits &limits)
    : limits_{std::max<std::size_t>(1, limits.requesters),
              std::max<std::size_t>(1, limits.ids_per_requester),
              std::max(limits.ids, limits.ids_per_requester)},
      ids_(limits_.ids_per_requester) {}

InboxRoutes::Requester &InboxRoutes::heard_locked(const std::string &subject,
                                                   std::vector<std::uint32_t> &ended) {
    const auto now = Clock::now();
    const auto found = by_subject_.find(subject);
    if (found != by_subject_.end()) {
        recent_.splice(recent_.begin(), recent_, found->second);
        found->second->heard = now;
        return *found->second;
    }
    while (recent_.size() >= limits_.requesters) forget_oldest_locked(ended);
    recent_.push_front(Requester{subject, next_number_++, now});
    by_subject_.emplace(subject, recent_.begin());
    by_number_.emplace(recent_.front().number, recent_.begin());
    return recent_.front();
}

void InboxRoutes::forget_oldest_locked(std::vector<std::uint32_t> &ended) {
    const Requester &oldest = recent_.back();
    const auto gone = ids_.forget(oldest.number);
    ended.insert(ended.end(), gone.begin(), gone.end());
    by_number_.erase(oldest.number);
    by_subject_.erase(oldest.subject);
    recent_.pop_back();
}

InboxRoutes::Inbound InboxRoutes::inbound(std::string_view reply,
                                          std::vector<std::uint8_t> &payload,
                                          std::vector<std::uint32_t> &ended) {
    const auto id = request_id_of(payload.data(), payload.size());
    std::lock_guard lock(mutex_);
    if (reply.empty()) {
        if (!id) return Inbound::deliver;
        if (ids_.outbound(*id)) return Inbound::id_taken;
        ids_.pass_through(static_cast<std::int32_t>(*id));
        return Inbound::deliver;
    }
    if (!is_plain_subject(reply)) return Inbound::bad_reply_subject;
    const Requester &requester = heard_locked(std::string(reply), ended);
    // Too short to carry an id: the plug-in refuses it as it would any.
    if (!id) return Inbound::deliver;
    const std::uint32_t host_id =
        ids_.inbound(requester.number, static_cast<std::int32_t>(*id), ended);
    set_request_id(payload.data(), host_id);
    // The requester just heard is at the front and never the one forgotten.
    while (ids_.size() > limits_.ids && recent_.size() > 1) forget_oldest_locked(ended);
    return Inbound::deliver;
}

InboxRoutes::Outbound InboxRoutes::outbound(std::string_view channel, const std::uint8_t *data,
                                            std::size_t size) const {
    const auto id = request_id_of(data, size);
    if (!id) return {};
    std::lock_guard lock(mutex_);
    const auto owner = ids_.outbound(*id);
    if (!owner) {
        Outbound out;
        if (!ids_.passed_through(static_cast<std::int32_t>(*id))) out.kind = Outbound::drop;
        return out;
    }
    const auto requester = by_number_.find(owner->requester);
    if (requester == by_number_.end()) return {Outbound::drop, {}, {}};
    Outbound out{Outbound::requester, requester->second->subject, {data, data + size}};
    out.subject.append(".").append(channel);
    set_request_id(out.payload.data(), static_cast<std::uint32_t>(owner->id));
    return out;
}

std::vector<std::uint32_t> InboxRoutes::expire(Clock::time_point cutoff) {
    std::lock_guard lock(mutex_);
    auto ended = ids_.expire(cutoff);
    while (!recent_.empty() && recent_.back().heard < cutoff) forget_oldest_locked(ended);
    return ended;
}

std::size_t InboxRoutes::requesters() const {
    std::lock_guard lock(mutex_);
    return recent_.size();
}

} // namespace zem::host
