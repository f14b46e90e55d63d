// Over NATS each zem requester's answers travel on its own inbox: a
// connection that listens on the plain subjects learns nothing of another
// requester's transfer, and a peer that sends no reply subject is still
// answered on the plain subjects.
#include "integration_support.h"

#include "client/channels.h"
#include "client/record_codec.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>

namespace zem::integration {
namespace {

// A plain NATS connection of the test's own.
class Peer {
public:
    explicit Peer(const std::string &url) {
        EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
    }
    ~Peer() {
        for (auto *sub : subscriptions_) natsSubscription_Destroy(sub);
        natsConnection_Destroy(connection_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    natsSubscription *subscribe(const std::string &subject) {
        natsSubscription *sub = nullptr;
        EXPECT_EQ(natsConnection_SubscribeSync(&sub, connection_, subject.c_str()), NATS_OK);
        EXPECT_EQ(natsSubscription_SetPendingLimits(sub, -1, -1), NATS_OK);
        EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
        subscriptions_.push_back(sub);
        return sub;
    }

    void publish(const std::string &subject, const std::vector<std::uint8_t> &payload) {
        EXPECT_EQ(natsConnection_Publish(connection_, subject.c_str(), payload.data(),
                                         static_cast<int>(payload.size())),
                  NATS_OK);
    }

    // The subjects and payloads of what arrived on sub until it stayed quiet
    // for `quiet`.
    static std::vector<std::pair<std::string, std::vector<std::uint8_t>>>
    drain(natsSubscription *sub, std::chrono::milliseconds quiet) {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> all;
        natsMsg *msg = nullptr;
        while (natsSubscription_NextMsg(&msg, sub, quiet.count()) == NATS_OK) {
            const auto *data = reinterpret_cast<const std::uint8_t *>(natsMsg_GetData(msg));
            all.emplace_back(natsMsg_GetSubject(msg),
                             std::vector<std::uint8_t>(data, data + natsMsg_GetDataLength(msg)));
            natsMsg_Destroy(msg);
        }
        return all;
    }

private:
    natsConnection *connection_ = nullptr;
    std::vector<natsSubscription *> subscriptions_;
};

class NatsPrivacy : public ::testing::Test {
protected:
    static void TearDownTestSuite() { nats_Close(); }
};

// zem retrieves a file and measures it while a third connection listens on
// the plain data and reply subjects and on ">": nothing arrives on the plain
// subjects, and every answer it sees through ">" is beneath the one inbox of
// the requester.
TEST_F(NatsPrivacy, AnEavesdropperOnThePlainSubjectsSeesNothingOfATransfer) {
    HostSettings settings;
    settings.subject = "shared";
    settings.buffer_size = 7168; // many data messages for a small file
    Deployment d(Transport::nats, settings);
    ASSERT_TRUE(d.ready());
    const auto channels = Channels::for_subject(settings.subject);
    fs::create_directories(d.net());
    write_pattern_file(d.net() / "secret.bin", 300 * 1024 + 7, 81);
    fs::create_directories(d / "local");

    Peer spy(d.nats()->url());
    auto *plain_data = spy.subscribe(channels.data);
    auto *plain_reply = spy.subscribe(channels.reply);
    auto *everything = spy.subscribe(">");

    const auto get = run_zem(d.zem({"get", "secret.bin", (d / "local" / "secret.bin").string()}));
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(compare_files(d.net() / "secret.bin", d / "local" / "secret.bin"), "");
    const auto du = run_zem(d.zem({"du", "secret.bin"}));
    ASSERT_EQ(du.status, 0) << du.err;

    EXPECT_TRUE(Peer::drain(plain_data, 200ms).empty());
    EXPECT_TRUE(Peer::drain(plain_reply, 200ms).empty());
    std::vector<std::string> inboxes;
    std::size_t data_messages = 0;
    for (const auto &[subject, payload] : Peer::drain(everything, 200ms)) {
        if (subject == channels.request || subject == channels.ack) continue;
        // What the host announces to every requester (its chunk size) is no secret.
        const std::string text(payload.begin(), payload.end());
        if (subject.rfind("ZemHello", 0) == 0 || text.rfind("version=1\n", 0) == 0) continue;
        const auto dot = subject.rfind('.');
        ASSERT_NE(dot, std::string::npos) << subject;
        const std::string inbox = subject.substr(0, dot), channel = subject.substr(dot + 1);
        EXPECT_EQ(inbox.rfind("_INBOX.", 0), 0u) << subject;
        EXPECT_TRUE(channel == channels.data || channel == channels.reply) << subject;
        if (channel == channels.data) ++data_messages;
        if (std::find(inboxes.begin(), inboxes.end(), inbox) == inboxes.end()) inboxes.push_back(inbox);
    }
    // The file's chunks went through an inbox; each zem run had its own.
    EXPECT_GE(data_messages, (300u * 1024 + 7) / 7168);
    EXPECT_EQ(inboxes.size(), 2u);
}

// A peer that publishes its records without a reply subject and listens on
// the plain subjects is answered there, with its own request id.
TEST_F(NatsPrivacy, APeerWithoutReplySubjectIsAnsweredOnThePlainSubjects) {
    HostSettings settings;
    settings.buffer_size = 7168; // the size the peer's records are coded for
    Deployment d(Transport::nats, settings);
    ASSERT_TRUE(d.ready());
    const auto channels = Channels::for_subject("");
    fs::create_directories(d.net());
    write_pattern_file(d.net() / "measured", 12345, 82);

    Peer peer(d.nats()->url());
    auto *replies = peer.subscribe(channels.reply);
    zem_request_data record{};
    record.request_id = 4242;
    record.action = ZEM_DISK_USAGE;
    record.source = const_cast<char *>("measured");
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(encode_record(record, 7168, bytes));
    peer.publish(channels.request, bytes);

    natsMsg *msg = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&msg, replies, 10000), NATS_OK);
    const auto *data = reinterpret_cast<const std::uint8_t *>(natsMsg_GetData(msg));
    const std::vector<std::uint8_t> answer(data, data + natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
    EXPECT_TRUE(Peer::drain(replies, 200ms).empty());
    DecodedRecord reply;
    ASSERT_TRUE(reply.decode(answer, 7168));
    EXPECT_EQ(reply->request_id, 4242);
    EXPECT_EQ(reply->action, ZEM_DISK_USAGE);
    EXPECT_EQ(reply->total_size, 12345u);
}

} // namespace
} // namespace zem::integration
