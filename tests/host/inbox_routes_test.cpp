// Routes of NATS messages: reply subjects as requesters, ids mapped in and
// out, plain messages beside them, and the bounds on what requesters hold.
#include "inbox_routes.h"
#include "wire/zem_request_data.h"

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

InboxRoutes::Outbound route(InboxRoutes &routes, std::uint32_t host_id,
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

// An encoded record of `action` with `flags`; `final` for an answer.
std::vector<std::uint8_t> record(std::uint32_t id, std::int32_t action, std::int32_t flags = 0, int final = 0) {
    zem_request_data r{};
    r.request_id = static_cast<std::int32_t>(id);
    r.action = action;
    r.flags = flags;
    r.final = final;
    std::vector<std::uint8_t> bytes(ZEM_REPLY_BUFFER_BYTES);
    const int length = zem_encode_record(&r, reinterpret_cast<char *>(bytes.data()), static_cast<int>(bytes.size()), 0);
    EXPECT_GT(length, 0);
    bytes.resize(static_cast<std::size_t>(std::max(length, 0)));
    return bytes;
}

InboxRoutes::Inbound send(InboxRoutes &routes, const std::string &reply, std::vector<std::uint8_t> bytes,
                          std::vector<std::uint32_t> &ended,
                          InboxRoutes::Channel channel = InboxRoutes::Channel::request) {
    return routes.inbound(reply, bytes, ended, channel);
}

// The service's last answer of host_id's transfer goes out.
void finish(InboxRoutes &routes, std::uint32_t host_id) {
    const auto answer = record(host_id, ZEM_ACK, 0, 1);
    EXPECT_EQ(routes.outbound("ZemQkBrAckSvc_a", answer.data(), answer.size()).kind,
              InboxRoutes::Outbound::requester);
}

TEST(InboxRoutes, RoomIsMadeFromFinishedTransfersNeverFromRunningOnes) {
    // Each bound in turn is the one that is full.
    const struct {
        const char *bound;
        InboxLimits limits;
        const char *newcomer; // reply subject of the request that needs room
    } cases[] = {
        {"reply subjects", InboxLimits{2, 8, 100}, "_INBOX.c"},
        {"ids in all", InboxLimits{100, 2, 2}, "_INBOX.c"},
        {"ids of one requester", InboxLimits{100, 1, 100}, "_INBOX.b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bound);
        InboxRoutes routes(c.limits);
        std::vector<std::uint32_t> ended;
        const auto a = host_id_for(routes, "_INBOX.a", 1, ended);
        const auto b = host_id_for(routes, "_INBOX.b", 1, ended);
        ASSERT_TRUE(ended.empty());

        // Both transfers run: the newcomer is refused and nothing ends.
        EXPECT_EQ(send(routes, c.newcomer, record(2, ZEM_STORE), ended), InboxRoutes::Inbound::busy);
        EXPECT_TRUE(ended.empty());
        EXPECT_EQ(route(routes, a).kind, InboxRoutes::Outbound::requester);
        EXPECT_EQ(route(routes, b).kind, InboxRoutes::Outbound::requester);
        // a was heard from least recently, yet only b's finished transfer makes room.
        finish(routes, b);
        EXPECT_EQ(send(routes, c.newcomer, record(2, ZEM_STORE), ended), InboxRoutes::Inbound::deliver);
        EXPECT_EQ(ended, std::vector<std::uint32_t>{b});
        EXPECT_EQ(route(routes, a).kind, InboxRoutes::Outbound::requester);
        EXPECT_EQ(route(routes, b).kind, InboxRoutes::Outbound::drop);
    }
}

TEST(InboxRoutes, ANewRequestOfAFinishedIdRunsItAgain) {
    InboxRoutes routes(InboxLimits{100, 2, 2});
    std::vector<std::uint32_t> ended;
    const auto a = host_id_for(routes, "_INBOX.a", 1, ended);
    host_id_for(routes, "_INBOX.b", 1, ended);
    finish(routes, a);
    // A late acknowledgement leaves it finished; a new request does not.
    EXPECT_EQ(send(routes, "_INBOX.a", record(1, ZEM_ACK), ended, InboxRoutes::Channel::ack),
              InboxRoutes::Inbound::deliver);
    EXPECT_EQ(send(routes, "_INBOX.a", record(1, ZEM_RETRIEVE), ended), InboxRoutes::Inbound::deliver);
    EXPECT_EQ(send(routes, "_INBOX.c", record(1, ZEM_STORE), ended), InboxRoutes::Inbound::busy);
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(route(routes, a).kind, InboxRoutes::Outbound::requester);
}

TEST(InboxRoutes, TerminatesOfTransfersNotHeldMakeNoMapping) {
    InboxRoutes routes(InboxLimits{4, 8, 8});
    std::vector<std::uint32_t> ended;
    // A flood of terminates from fresh reply subjects leaves nothing behind.
    for (std::uint32_t n = 0; n < 10000; ++n) {
        const std::string inbox = "_INBOX.flood" + std::to_string(n);
        ASSERT_EQ(send(routes, inbox, record(n, ZEM_TERMINATE), ended), InboxRoutes::Inbound::no_transfer);
    }
    EXPECT_EQ(routes.requesters(), 0u);
    EXPECT_EQ(routes.ids(), 0u);
    EXPECT_TRUE(ended.empty());

    // The terminate of a transfer that is there reaches it.
    const auto a = host_id_for(routes, "_INBOX.a", 3, ended);
    auto terminate = record(3, ZEM_TERMINATE);
    EXPECT_EQ(routes.inbound("_INBOX.a", terminate, ended), InboxRoutes::Inbound::deliver);
    EXPECT_EQ(request_id_of(terminate.data(), terminate.size()), a);
}

TEST(InboxRoutes, AStoresLaterChunkIsNeverTakenForANewStore) {
    InboxRoutes routes(InboxLimits{});
    std::vector<std::uint32_t> ended;
    // With its mapping, a later chunk goes to the transfer.
    auto first = record(9, ZEM_STORE);
    ASSERT_EQ(routes.inbound("_INBOX.a", first, ended), InboxRoutes::Inbound::deliver);
    const auto host_id = *request_id_of(first.data(), first.size());
    auto later = record(9, ZEM_STORE, ZEM_FLAG_CONTINUES);
    EXPECT_EQ(routes.inbound("_INBOX.a", later, ended), InboxRoutes::Inbound::deliver);
    EXPECT_EQ(request_id_of(later.data(), later.size()), host_id);

    // The mapping ends (the store paused past the idle time): the next
    // chunk is refused and makes no mapping; one without the flag (a peer
    // that does not send it, or a new store) starts afresh.
    EXPECT_EQ(routes.expire(InboxRoutes::Clock::now() + std::chrono::seconds(1)),
              std::vector<std::uint32_t>{host_id});
    EXPECT_EQ(send(routes, "_INBOX.a", record(9, ZEM_STORE, ZEM_FLAG_CONTINUES), ended),
              InboxRoutes::Inbound::ended);
    EXPECT_EQ(send(routes, "_INBOX.b", record(9, ZEM_STORE, ZEM_FLAG_CONTINUES), ended),
              InboxRoutes::Inbound::ended);
    EXPECT_EQ(routes.ids(), 0u);
    EXPECT_EQ(routes.requesters(), 0u);
    EXPECT_EQ(send(routes, "_INBOX.a", record(9, ZEM_STORE), ended), InboxRoutes::Inbound::deliver);
}

TEST(InboxRoutes, AFloodOfNewcomersNeverEndsARunningStore) {
    InboxRoutes routes(InboxLimits{16, 4, 32});
    std::vector<std::uint32_t> ended;
    const auto alice = host_id_for(routes, "_INBOX.alice", 1, ended);
    std::size_t refused = 0;
    for (std::uint32_t n = 0; n < 5000; ++n) {
        const std::string inbox = "_INBOX.bob" + std::to_string(n);
        const auto verdict = send(routes, inbox, record(n, n % 2 ? ZEM_STORE : ZEM_TERMINATE), ended);
        if (verdict == InboxRoutes::Inbound::busy) ++refused;
        // Alice keeps sending her chunks meanwhile.
        if (n % 100 == 0) {
            ASSERT_EQ(send(routes, "_INBOX.alice", record(1, ZEM_STORE, ZEM_FLAG_CONTINUES), ended),
                      InboxRoutes::Inbound::deliver);
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_TRUE(std::find(ended.begin(), ended.end(), alice) == ended.end());
    EXPECT_EQ(route(routes, alice).kind, InboxRoutes::Outbound::requester);
    EXPECT_LE(routes.requesters(), 16u);
    EXPECT_LE(routes.ids(), 32u);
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
