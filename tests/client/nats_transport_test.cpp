// The NATS transport against a real nats-server on a loopback port.
#include "test_support.h"

#include "client/nats_transport.h"
#include "client/record_codec.h"
#include "wire/zem_request_data.h"

#include "loopback.h"
#include "nats_server.h"

#include <nats/nats.h>

#include <thread>
#include <unistd.h>

namespace zem::test {
namespace {

using test_support::kNatsServerProgram;
using test_support::NatsServer;

std::unique_ptr<NatsTransport> connect_with_retries(const std::string &url) {
    NatsConnection connection;
    const std::string error = resolve_nats_options(url, {}, connection);
    if (!error.empty()) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    TransportStatus status;
    for (int i = 0; i < 100; ++i) {
        auto t = NatsTransport::connect(connection, std::chrono::seconds(2), status);
        if (t) return t;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << status.text;
    return nullptr;
}

std::vector<std::uint8_t> with_id(std::int32_t id, const std::string &rest) {
    std::vector<std::uint8_t> bytes(4 + rest.size());
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    std::copy(rest.begin(), rest.end(), bytes.begin() + 4);
    return bytes;
}

// The host's side: a plain NATS connection that hears the request subject
// and answers on subjects of its choice.
class RawService {
public:
    explicit RawService(const std::string &url) {
        EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
        EXPECT_EQ(natsConnection_SubscribeSync(&requests_, connection_, "ZemBrQkService_t"), NATS_OK);
        EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
    }
    ~RawService() {
        natsSubscription_Destroy(requests_);
        natsConnection_Destroy(connection_);
    }
    // The next request: its payload and reply subject.
    std::pair<std::vector<std::uint8_t>, std::string> next_request() {
        natsMsg *msg = nullptr;
        if (natsSubscription_NextMsg(&msg, requests_, 5000) != NATS_OK) return {};
        const auto *data = reinterpret_cast<const std::uint8_t *>(natsMsg_GetData(msg));
        std::pair<std::vector<std::uint8_t>, std::string> request{
            {data, data + natsMsg_GetDataLength(msg)}, natsMsg_GetReply(msg) ? natsMsg_GetReply(msg) : ""};
        natsMsg_Destroy(msg);
        return request;
    }
    void publish(const std::string &subject, const std::vector<std::uint8_t> &payload) {
        EXPECT_EQ(natsConnection_Publish(connection_, subject.c_str(), payload.data(),
                                         static_cast<int>(payload.size())),
                  NATS_OK);
        EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
    }

private:
    natsConnection *connection_ = nullptr;
    natsSubscription *requests_ = nullptr;
};

// Requests go out with the transport's inbox as reply subject; answers are
// heard beneath that inbox alone, under the channel their subject ends in,
// and only those of the expected requests.
TEST(NatsTransport, SendsWithItsInboxAndHearsOnlyBeneathIt) {
    if (::access(kNatsServerProgram, X_OK) != 0) GTEST_SKIP() << kNatsServerProgram << " is not installed";
    ScratchDir dir;
    NatsServer server(dir.path());
    ASSERT_TRUE(server.ready());
    auto requester = connect_with_retries(server.url());
    auto other = connect_with_retries(server.url());
    ASSERT_TRUE(requester && other);
    RawService service(server.url());
    for (auto *transport : {requester.get(), other.get()}) {
        ASSERT_TRUE(transport->listen("ZemQkBrService_t"));
        ASSERT_TRUE(transport->listen("ZemQkBrAckSvc_t"));
    }
    EXPECT_EQ(requester->inbox().rfind("_INBOX.", 0), 0u) << requester->inbox();
    EXPECT_NE(requester->inbox(), other->inbox());
    const auto wait = std::chrono::seconds(5);

    const auto request = with_id(41, "request");
    ASSERT_TRUE(requester->send("ZemBrQkService_t", request.data(), request.size(), wait));
    const auto [payload, reply] = service.next_request();
    EXPECT_EQ(payload, request);
    EXPECT_EQ(reply, requester->inbox());

    requester->expect(40, 41);
    const std::string mine = reply + ".";
    const struct {
        std::string subject;
        std::vector<std::uint8_t> payload;
        bool heard;
    } answers[] = {
        {"ZemQkBrService_t", with_id(41, "on the plain subject"), false},
        {mine + "ZemQkBrService_t", with_id(42, "another request's chunk"), false},
        {mine + "ZemQkBrService_t", with_id(39, "an ended request's chunk"), false},
        {mine + "ZemQkBrService_t", with_id(40, "an earlier request's chunk"), true},
        {mine + "ZemBrQkService_t", with_id(41, "a channel not listened on"), false},
        {mine + "ZemQkBrService_t.x", with_id(41, "a deeper subject"), false},
        {other->inbox() + ".ZemQkBrService_t", with_id(41, "another requester's inbox"), false},
        {mine + "ZemQkBrService_t", with_id(41, "chunk"), true},
        {mine + "ZemQkBrAckSvc_t", with_id(41, "reply"), true},
    };
    for (const auto &answer : answers) service.publish(answer.subject, answer.payload);
    for (const auto &answer : answers) {
        if (!answer.heard) continue;
        Message m;
        ASSERT_TRUE(requester->receive(m, wait));
        EXPECT_EQ(mine + m.channel, answer.subject);
        EXPECT_EQ(m.payload, answer.payload);
    }
    Message m;
    EXPECT_EQ(requester->receive(m, std::chrono::milliseconds(200)).kind, TransportStatus::timeout)
        << m.channel;
    // The other requester hears only what was sent to its own inbox.
    ASSERT_TRUE(other->receive(m, wait));
    EXPECT_EQ(m.payload, with_id(41, "another requester's inbox"));
    EXPECT_EQ(other->receive(m, std::chrono::milliseconds(200)).kind, TransportStatus::timeout);
}

TEST(NatsTransport, UnreachableServerIsAConnectionError) {
    RequesterOptions options;
    options.url = "nats://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
    options.timeout = std::chrono::milliseconds(500);
    Result result;
    EXPECT_FALSE(Requester::connect(options, result));
    EXPECT_EQ(result.kind, ErrorKind::connection) << result.message;
}

} // namespace
} // namespace zem::test
