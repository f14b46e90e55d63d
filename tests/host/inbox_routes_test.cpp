// Routes of NATS messages: reply subjects as requesters, ids mapped in and
// out, plain messages beside them, and the bounds on what requesters hold.
#include "inbox_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zem::host {
namespace {

std::vector<std::uint8_t> message(std::uint32_t id, const std::string &rest = "body") {
    std::vector<std::uint8_t> bytes(4 + rest.size());
    set_request_id(bytes.data(), id);
    std::copy(rest.begin(), rest.end(), bytes.begin() + 4);
    return bytes;
}

// The host id the plug-in sees for a message from reply subject `reply`.
std::uint32_t host_id_for(InboxRoutes &routes, const std::string &reply, std::uint32_t id,
                          std::vector<std::uint32_t> &ended) {
    auto payload = message(id);
    EXPECT_EQ(routes.inbound(reply, payload, ended), InboxRoutes::Inbound::deliver);
    return *request_id_of(payload.data(), payload.size());
}

InboxRoutes::Outbound route(const InboxRoutes &routes, std::uint32_t host_id,
                            const std::string &rest = "answer") {
    const auto bytes = message(host_id, rest);
    return routes.outbound("ZemQkBrService_a", bytes.data(), bytes.size());
}

TEST(InboxRoutes, ReplySubjectsThatArePlainSubjects) {
    const struct {
        std::string subject;
        bool plain;
    } cases[] = {
        {"_INBOX.abc123", true},
        {"a", true},
        {"a.b-c_d.~!", true},
        {std::string(255, 'x'), true},
        {"", false},
        {std::string(256, 'x'), false},
        {"a b", false},
        {"a\tb", false},
        {"a.*", false},
        {"a.>", false},
        {"a*b", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
    };
    for (const auto &c : cases) EXPECT_EQ(is_plain_subject(c.subject), c.plain) << c.subject;

    InboxRoutes routes(InboxLimits{});
    std::vector<std::uint32_t> ended;
    auto payload = message(5);
    EXPECT_EQ(routes.inbound("a.*", payload, ended), InboxRoutes::Inbound::bad_reply_subject);
    EXPECT_EQ(payload, message(5));
    EXPECT_EQ(routes.requesters(), 0u);
}

TEST(InboxRoutes, TwoRequestersWithOneIdEachGetTheirOwnAnswers) {
    InboxRoutes routes(InboxLimits{});
    std::vector<std::uint32_t> ended;
    const auto a = host_id_for(routes, "_INBOX.a", 7, ended);
    const auto b = host_id_for(routes, "_INBOX.b", 7, ended);
    EXPECT_NE(a, b);
    EXPECT_EQ(host_id_for(routes, "_INBOX.a", 7, ended), a); // an ack of the same transfer

    for (const auto &[host_id, inbox] : {std::pair{a, "_INBOX.a"}, std::pair{b, "_INBOX.b"}}) {
        const auto out = route(routes, host_id);
        EXPECT_EQ(out.kind, InboxRoutes::Outbound::requester);
        EXPECT_EQ(out.subject, std::string(inbox) + ".ZemQkBrService_a");
        EXPECT_EQ(out.payload, message(7, "answer"));
    }
    EXPECT_TRUE(ended.empty());
}

TEST(InboxRoutes, MessagesWithoutReplySubjectPassButCannotTouchARequestersIds) {
    InboxRoutes routes(InboxLimits{});
    std::vector<std::uint32_t> ended;
    const auto held = host_id_for(routes, "_INBOX.a", 7, ended);

    auto plain = message(900);
    EXPECT_EQ(routes.inbound("", plain, ended), InboxRoutes::Inbound::deliver);
    EXPECT_EQ(plain, message(900));
    EXPECT_EQ(route(routes, 900).kind, InboxRoutes::Outbound::plain);
    // A new mapping keeps clear of the id such a peer uses.
    for (std::uint32_t id = 1; id < 1000; ++id)
        EXPECT_NE(host_id_for(routes, "_INBOX.b", id, ended), 900u);

    auto hijack = message(held);
    EXPECT_EQ(routes.inbound("", hijack, ended), InboxRoutes::Inbound::id_taken);

    // Too short for an id: passes unchanged, and its answers too.
    std::vector<std::uint8_t> stub{1, 2};
    EXPECT_EQ(routes.inbound("_INBOX.a", stub, ended), InboxRoutes::Inbound::deliver);
    EXPECT_EQ(stub, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(routes.outbound("ZemQkBrService_a", stub.data(), stub.size()).kind,
              InboxRoutes::Outbound::plain);
    // An id nobody holds and no plain peer used: nobody's, never broadcast.
    EXPECT_EQ(route(routes, 123456789).kind, InboxRoutes::Outbound::drop);
}

TEST(InboxRoutes, TheRequesterHeardFromLeastRecentlyIsForgottenFirst) {
    InboxRoutes routes(InboxLimits{2, 8, 100});
    std::vector<std::uint32_t> ended;
    const auto a1 = host_id_for(routes, "_INBOX.a", 1, ended);
    const auto a2 = host_id_for(routes, "_INBOX.a", 2, ended);
    const auto b = host_id_for(routes, "_INBOX.b", 1, ended);
    host_id_for(routes, "_INBOX.a", 3, ended); // a is heard again: b is now the oldest
    EXPECT_TRUE(ended.empty());

    const auto c = host_id_for(routes, "_INBOX.c", 1, ended);
    EXPECT_EQ(ended, std::vector<std::uint32_t>{b});
    EXPECT_EQ(routes.requesters(), 2u);
    EXPECT_EQ(route(routes, b).kind, InboxRoutes::Outbound::drop);
    EXPECT_EQ(route(routes, a1).kind, InboxRoutes::Outbound::requester);
    EXPECT_EQ(route(routes, a2).kind, InboxRoutes::Outbound::requester);
    EXPECT_EQ(route(routes, c).kind, InboxRoutes::Outbound::requester);
    // b comes back as a new requester with a new host id.
    ended.clear();
    EXPECT_NE(host_id_for(routes, "_INBOX.b", 1, ended), b);
}

TEST(InboxRoutes, IdsAreBoundedPerRequesterAndInAll) {
    InboxRoutes routes(InboxLimits{100, 3, 5});
    std::vector<std::uint32_t> ended;
    std::vector<std::uint32_t> a;
    for (std::uint32_t id = 1; id <= 4; ++id) a.push_back(host_id_for(routes, "_INBOX.a", id, ended));
    EXPECT_EQ(ended, std::vector<std::uint32_t>{a[0]}); // a's share is 3: its oldest retires
    EXPECT_EQ(routes.ids(), 3u);

    ended.clear();
    host_id_for(routes, "_INBOX.b", 1, ended);
    host_id_for(routes, "_INBOX.b", 2, ended);
    EXPECT_TRUE(ended.empty());
    host_id_for(routes, "_INBOX.b", 3, ended); // six in all: a, the oldest requester, goes
    std::sort(ended.begin(), ended.end());
    std::vector<std::uint32_t> expected(a.begin() + 1, a.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ended, expected);
    EXPECT_EQ(routes.ids(), 3u);
    EXPECT_EQ(routes.requesters(), 1u);
}

TEST(InboxRoutes, RequestersNotHeardSinceTheCutoffExpire) {
    InboxRoutes routes(InboxLimits{});
    std::vector<std::uint32_t> ended;
    const auto old_id = host_id_for(routes, "_INBOX.old", 1, ended);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto cutoff = InboxRoutes::Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto fresh = host_id_for(routes, "_INBOX.fresh", 1, ended);

    EXPECT_EQ(routes.expire(cutoff), std::vector<std::uint32_t>{old_id});
    EXPECT_EQ(routes.requesters(), 1u);
    EXPECT_EQ(route(routes, old_id).kind, InboxRoutes::Outbound::drop);
    EXPECT_EQ(route(routes, fresh).kind, InboxRoutes::Outbound::requester);
    EXPECT_TRUE(routes.expire(cutoff).empty());
}

} // namespace
} // namespace zem::host
