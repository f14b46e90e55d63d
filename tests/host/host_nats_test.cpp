// zem-host over NATS: the channels are subjects on a nats-server that the
// test starts on a free loopback port.
#include "host_test_support.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace zem::host_test {
namespace {

// A requester's side: subscribes to subjects (its own inbox among them) and
// publishes on the incoming ones, with a reply subject or without.
class NatsRequester {
public:
    struct Received {
        std::string subject;
        std::vector<std::uint8_t> payload;
    };

    explicit NatsRequester(const std::string &url) {
        EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
    }
    ~NatsRequester() {
        for (auto *sub : subscriptions_) natsSubscription_Destroy(sub);
        natsConnection_Destroy(connection_);
    }

    natsSubscription *subscribe(const std::string &subject) {
        natsSubscription *sub = nullptr;
        EXPECT_EQ(natsConnection_SubscribeSync(&sub, connection_, subject.c_str()), NATS_OK);
        EXPECT_EQ(natsSubscription_SetPendingLimits(sub, 100000, 256 * 1024 * 1024), NATS_OK);
        EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
        subscriptions_.push_back(sub);
        return sub;
    }

    // A new inbox and a subscription to everything beneath it ("<inbox>.>").
    std::pair<std::string, natsSubscription *> inbox() {
        natsInbox *inbox = nullptr;
        EXPECT_EQ(natsInbox_Create(&inbox), NATS_OK);
        const std::string name = inbox;
        natsInbox_Destroy(inbox);
        return {name, subscribe(name + ".>")};
    }

    void publish(const std::string &subject, const std::vector<std::uint8_t> &payload,
                 const std::string &reply = {}) {
        const int size = static_cast<int>(payload.size());
        if (reply.empty()) {
            EXPECT_EQ(natsConnection_Publish(connection_, subject.c_str(), payload.data(), size),
                      NATS_OK);
        } else {
            EXPECT_EQ(natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(),
                                                    payload.data(), size),
                      NATS_OK);
        }
    }

    void flush() { EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK); }

    // The answer to a request on `subject`, or the library's status text.
    std::string ask(const std::string &subject) {
        natsMsg *reply = nullptr;
        const natsStatus status = natsConnection_Request(&reply, connection_, subject.c_str(), "", 0, 5000);
        if (status != NATS_OK) return natsStatus_GetText(status);
        std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
        natsMsg_Destroy(reply);
        return text;
    }

    static std::optional<Received> next_message(natsSubscription *sub,
                                                std::chrono::milliseconds timeout = 5s) {
        natsMsg *msg = nullptr;
        if (natsSubscription_NextMsg(&msg, sub, timeout.count()) != NATS_OK) return std::nullopt;
        const auto *data = reinterpret_cast<const std::uint8_t *>(natsMsg_GetData(msg));
        Received received{natsMsg_GetSubject(msg),
                          std::vector<std::uint8_t>(data, data + natsMsg_GetDataLength(msg))};
        natsMsg_Destroy(msg);
        return received;
    }

    static std::optional<std::vector<std::uint8_t>> next(natsSubscription *sub) {
        auto received = next_message(sub);
        if (!received) return std::nullopt;
        return std::move(received->payload);
    }

    // Everything that arrives on sub until it stays quiet for `quiet`.
    static std::vector<Received> drain(natsSubscription *sub, std::chrono::milliseconds quiet) {
        std::vector<Received> all;
        while (auto received = next_message(sub, quiet)) all.push_back(std::move(*received));
        return all;
    }

private:
    natsConnection *connection_ = nullptr;
    std::vector<natsSubscription *> subscriptions_;
};

std::string channel_name(const std::string &base, const std::string &subject) {
    return subject.empty() ? base : base + "_" + subject;
}

// The text of the test plug-in's request log.
std::string read_text(const std::filesystem::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the request log holds `text`; the log's text then.
bool wait_for_log(const std::filesystem::path &path, const std::string &text,
                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_text(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The host id the plug-in saw for the `index`th request (from 0) with
// command `command` in its log, or 0.
std::uint32_t logged_host_id(const std::filesystem::path &path, char command, int index = 0) {
    std::istringstream lines(read_text(path));
    std::string word, code;
    std::uint32_t id = 0;
    while (lines >> word >> id >> code)
        if (word == "request" && code == std::string(1, command) && index-- == 0) return id;
    return 0;
}

class NatsHostTest : public ::testing::TestWithParam<std::string> {
protected:
    static void TearDownTestSuite() { nats_Close(); }
};

// A peer that sends no reply subject gets its answers on the plain subjects,
// with the ids it chose.
TEST_P(NatsHostTest, MessagesMakeTheRoundTrip) {
    const std::string subject = GetParam();
    const auto name = [&subject](const char *base) {
        return subject.empty() ? std::string(base) : std::string(base) + "_" + subject;
    };
    ScratchDir dir;
    NatsServer server(dir.path());
    ASSERT_TRUE(server.ready());
    std::vector<std::string> args = {"--nats", server.url(), (dir.path() / "net").string()};
    if (!subject.empty()) args.insert(args.end(), {"--subject", subject});
    auto host = run_host(args, dir.path() / "host.log");
    ASSERT_TRUE(host->wait_for_output("service started", 10s)) << host->output();
    {
        NatsRequester requester(server.url());
        auto *data = requester.subscribe(name("ZemQkBrService"));
        auto *reply = requester.subscribe(name("ZemQkBrAckSvc"));

        requester.publish(name("ZemBrQkService"), request(1, 'E', {0xdeadbeef}));
        EXPECT_EQ(NatsRequester::next(data), request(1, 'E', {0xdeadbeef}));
        requester.publish(name("ZemBrQkAckSvc"), request(2, 'k'));
        EXPECT_EQ(NatsRequester::next(reply), request(2, 'k'));
        // A burst of chunks arrives whole and in order.
        requester.publish(name("ZemBrQkService"), request(3, 'F', {50, 7168}));
        for (int i = 0; i < 50; ++i) {
            const auto chunk = NatsRequester::next(data);
            ASSERT_TRUE(chunk);
            EXPECT_EQ(chunk->size(), 7168u);
            EXPECT_EQ(request_id(*chunk), 3u);
        }
    }
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(1s), std::optional<int>(0)) << host->output();
}

// A requester learns the service's chunk size and window on the hello
// subject, as HELLO tells it over TCP; another subject's hello is not there.
TEST_P(NatsHostTest, HelloSubjectAnnouncesTheChunkSizeAndWindow) {
    const std::string subject = GetParam();
    ScratchDir dir;
    NatsServer server(dir.path());
    ASSERT_TRUE(server.ready());
    std::vector<std::string> args = {"--nats", server.url(), "--attr", "zem_buffer_size=4096",
                                     "--attr", "zem_window_size=9", (dir.path() / "net").string()};
    if (!subject.empty()) args.insert(args.end(), {"--subject", subject});
    auto host = run_host(args, dir.path() / "host.log");
    ASSERT_TRUE(host->wait_for_output("service started", 10s)) << host->output();
    {
        NatsRequester requester(server.url());
        EXPECT_EQ(requester.ask(channel_name("ZemHello", subject)), "version=1\nbuffer_size=4096\nwindow=9\n");
        EXPECT_EQ(requester.ask(channel_name("ZemHello", "elsewhere")), "No responders available for request");
    }
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(1s), std::optional<int>(0)) << host->output();
}

// Without a configured window, small chunks keep 4 MiB in flight over NATS
// (1 MiB over TCP): the client library's late sends make a round trip long.
TEST(NatsHostDefaults, DefaultWindowKeepsFourMebibytesInFlight) {
    ScratchDir dir;
    NatsServer server(dir.path());
    ASSERT_TRUE(server.ready());
    auto host = run_host({"--nats", server.url(), "--attr", "zem_buffer_size=7168", (dir.path() / "net").string()},
                         dir.path() / "host.log");
    ASSERT_TRUE(host->wait_for_output("service started", 10s)) << host->output();
    {
        NatsRequester requester(server.url());
        // 586 x 7168 is the first multiple of the chunk that reaches 4 MiB.
        EXPECT_EQ(requester.ask(channel_name("ZemHello", "")), "version=1\nbuffer_size=7168\nwindow=586\n");
    }
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(1s), std::optional<int>(0)) << host->output();
}

// Two requesters with inboxes use the same ids at once: each gets its own
// echoes, acknowledgements and chunks with its own ids on its inbox, and a
// third connection listening on the plain subjects and on ">" sees none of
// them anywhere but under the inboxes.
TEST_P(NatsHostTest, TwoRequestersWithTheSameIdsGetOnlyTheirOwnAnswers) {
    const std::string subject = GetParam();
    const auto name = [&subject](const char *base) { return channel_name(base, subject); };
    ScratchDir dir;
    NatsServer server(dir.path());
    ASSERT_TRUE(server.ready());
    std::vector<std::string> args = {"--nats", server.url(), (dir.path() / "net").string()};
    if (!subject.empty()) args.insert(args.end(), {"--subject", subject});
    auto host = run_host(args, dir.path() / "host.log");
    ASSERT_TRUE(host->wait_for_output("service started", 10s)) << host->output();
    {
        NatsRequester spy(server.url());
        auto *plain_data = spy.subscribe(name("ZemQkBrService"));
        auto *plain_reply = spy.subscribe(name("ZemQkBrAckSvc"));
        auto *everything = spy.subscribe(">");

        struct Side {
            std::unique_ptr<NatsRequester> connection;
            std::string inbox;
            natsSubscription *sub;
            std::uint32_t mark;  // a word only this requester sends
            std::uint32_t chunks;
        };
        std::vector<Side> sides;
        for (const auto &[mark, chunks] : {std::pair{0xaaaa0001u, 30u}, std::pair{0xbbbb0002u, 20u}}) {
            auto connection = std::make_unique<NatsRequester>(server.url());
            auto [inbox, sub] = connection->inbox();
            sides.push_back({std::move(connection), inbox, sub, mark, chunks});
        }
        // Interleaved, so that both transfers are in the host at once.
        for (auto &side : sides)
            side.connection->publish(name("ZemBrQkService"), request(7, 'E', {side.mark}), side.inbox);
        for (auto &side : sides)
            side.connection->publish(name("ZemBrQkAckSvc"), request(7, 'k', {side.mark}), side.inbox);
        for (auto &side : sides)
            side.connection->publish(name("ZemBrQkService"), request(8, 'F', {side.chunks, 7168}),
                                     side.inbox);

        for (auto &side : sides) {
            SCOPED_TRACE(side.inbox);
            // Requests and acknowledgements travel on subjects of their own,
            // so only the order within each subject is kept.
            std::vector<std::vector<std::uint8_t>> data, replies;
            for (auto &received : NatsRequester::drain(side.sub, 500ms)) {
                if (received.subject == side.inbox + "." + name("ZemQkBrService"))
                    data.push_back(std::move(received.payload));
                else if (received.subject == side.inbox + "." + name("ZemQkBrAckSvc"))
                    replies.push_back(std::move(received.payload));
                else
                    ADD_FAILURE() << "a message on " << received.subject;
            }
            EXPECT_EQ(replies, std::vector<std::vector<std::uint8_t>>{request(7, 'k', {side.mark})});
            ASSERT_EQ(data.size(), 1 + side.chunks);
            EXPECT_EQ(data[0], request(7, 'E', {side.mark}));
            for (std::size_t i = 1; i < data.size(); ++i) {
                EXPECT_EQ(data[i].size(), 7168u);
                EXPECT_EQ(request_id(data[i]), 8u);
            }
        }

        EXPECT_TRUE(NatsRequester::drain(plain_data, 100ms).empty());
        EXPECT_TRUE(NatsRequester::drain(plain_reply, 100ms).empty());
        for (const auto &seen : NatsRequester::drain(everything, 100ms)) {
            const bool request_side =
                seen.subject == name("ZemBrQkService") || seen.subject == name("ZemBrQkAckSvc");
            const bool in_an_inbox = std::any_of(sides.begin(), sides.end(), [&](const Side &side) {
                return seen.subject.rfind(side.inbox + ".", 0) == 0;
            });
            EXPECT_TRUE(request_side || in_an_inbox) << seen.subject;
        }
    }
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(1s), std::optional<int>(0)) << host->output();
}

INSTANTIATE_TEST_SUITE_P(ChannelVariants, NatsHostTest, ::testing::Values("", "lab1"),
                         [](const auto &variant) {
                             return variant.param.empty() ? std::string("PointToPoint")
                                                          : std::string("Subject");
                         });

// A nats-server and a host with the test plug-in that logs every request
// with the id it sees.
class NatsRouting : public ::testing::Test {
protected:
    static void TearDownTestSuite() { nats_Close(); }

    void start(const std::vector<std::string> &extra = {}) {
        server_ = std::make_unique<NatsServer>(dir_.path());
        ASSERT_TRUE(server_->ready());
        std::vector<std::string> args = {"--nats", server_->url(), "--attr",
                                         "zem_debug_file=" + log().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((dir_.path() / "net").string());
        host_ = run_host(args, dir_.path() / "host.log");
        ASSERT_TRUE(host_->wait_for_output("service started", 10s)) << host_->output();
    }
    void TearDown() override {
        if (!host_) return;
        host_->signal(SIGTERM);
        EXPECT_EQ(host_->wait_exit(2s), std::optional<int>(0)) << host_->output();
    }

    std::filesystem::path log() const { return dir_.path() / "requests.log"; }
    std::string url() const { return server_->url(); }
    ChildProcess &host() { return *host_; }

private:
    ScratchDir dir_;
    std::unique_ptr<NatsServer> server_;
    std::unique_ptr<ChildProcess> host_;
};

// A message without a reply subject that names a host id a requester holds
// (host ids are easy to guess) is dropped: it cannot reach that transfer.
TEST_F(NatsRouting, PlainMessageCannotReachARequestersTransfer) {
    start();
    NatsRequester requester(url()), intruder(url());
    auto [inbox, mine] = requester.inbox();
    auto *plain_reply = intruder.subscribe(kReplyChannel);
    requester.publish(kRequestChannel, request(7, 'E'), inbox);
    ASSERT_TRUE(NatsRequester::next(mine));
    const std::uint32_t host_id = logged_host_id(log(), 'E');
    ASSERT_NE(host_id, 0u);

    intruder.publish(kRequestChannel, request(host_id, 'A'));
    intruder.publish(kAckChannel, request(host_id, 'k'));
    // An id of its own still works, and its echo follows anything the
    // intruder sent before.
    intruder.publish(kRequestChannel, request(host_id + 1000, 'A'));
    const auto answer = NatsRequester::next(plain_reply);
    ASSERT_TRUE(answer);
    EXPECT_EQ(request_id(*answer), host_id + 1000);
    EXPECT_EQ(logged_host_id(log(), 'A'), host_id + 1000) << read_text(log());
    EXPECT_TRUE(NatsRequester::drain(mine, 200ms).empty());
    EXPECT_TRUE(host().wait_for_output("nats: dropped a message on ZemBrQk", 2s)) << host().output();
}

// Reply subjects that are not plain subjects never reach the plug-in.
TEST_F(NatsRouting, MessagesWithUnusableReplySubjectsAreDropped) {
    start();
    NatsRequester requester(url());
    auto [inbox, mine] = requester.inbox();
    for (const std::string &reply : {std::string("a.*"), std::string("a.>"), std::string("a..b"),
                                    std::string(256, 'r'), std::string("caf\xc3\xa9")})
        requester.publish(kRequestChannel, request(3, 'E'), reply);
    // A good one after them, whose echo shows that the others were handled.
    requester.publish(kRequestChannel, request(4, 'E'), inbox);
    const auto echo = NatsRequester::next_message(mine);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, request(4, 'E'));
    EXPECT_EQ(logged_host_id(log(), 'E', 1), 0u) << read_text(log());
    EXPECT_TRUE(host().wait_for_output("whose reply subject is not a plain subject", 2s))
        << host().output();
}

// A mapping that sees no message for zem_idle_timeout seconds ends the
// plug-in's transfer with a terminate; one that keeps talking stays.
TEST_F(NatsRouting, IdleMappingEndsWithATerminate) {
    start({"--attr", "zem_idle_timeout=1"});
    NatsRequester idle(url()), busy(url());
    auto [idle_inbox, idle_sub] = idle.inbox();
    auto [busy_inbox, busy_sub] = busy.inbox();
    idle.publish(kRequestChannel, request(5, 'E'), idle_inbox);
    ASSERT_TRUE(NatsRequester::next(idle_sub));
    busy.publish(kRequestChannel, request(5, 'A'), busy_inbox);
    ASSERT_TRUE(NatsRequester::next(busy_sub));
    const std::uint32_t idle_id = logged_host_id(log(), 'E');
    const std::uint32_t busy_id = logged_host_id(log(), 'A');
    ASSERT_NE(idle_id, 0u);
    ASSERT_NE(busy_id, 0u);

    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
        busy.publish(kAckChannel, request(5, 'k'), busy_inbox);
        ASSERT_TRUE(NatsRequester::next(busy_sub));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(wait_for_log(log(), "terminate " + std::to_string(idle_id) + "\n", 3s))
        << read_text(log());
    EXPECT_EQ(read_text(log()).find("terminate " + std::to_string(busy_id) + "\n"),
              std::string::npos);

    // The requester that comes back gets a new transfer, answered as before.
    idle.publish(kRequestChannel, request(5, 'E', {1}), idle_inbox);
    EXPECT_EQ(NatsRequester::next(idle_sub), request(5, 'E', {1}));
    EXPECT_NE(logged_host_id(log(), 'E', 1), idle_id);
}

TEST(NatsHost, ChunkLargerThanTheServerTakesIsRefused) {
    ScratchDir dir;
    NatsServer server(dir.path());
    ASSERT_TRUE(server.ready());
    // The server's default max_payload is 1 MiB.
    auto host = run_host({"--nats", server.url(), "--attr", "zem_buffer_size=2000000",
                          (dir.path() / "net").string()},
                         dir.path() / "host.log");
    EXPECT_EQ(host->wait_exit(5s), std::optional<int>(2));
    EXPECT_NE(host->output().find("zem_buffer_size = \"2000000\" is refused: a data chunk's "
                                  "encoding can take up to"),
              std::string::npos)
        << host->output();
    // What does fit is said too: the whole payload less the fields around the chunk.
    EXPECT_NE(host->output().find("max_payload of 1048576 bytes; at most 10"), std::string::npos)
        << host->output();
}

TEST(NatsHost, CredentialsAndTlsSettingsReachTheServer) {
    struct Case {
        const char *what;
        std::vector<std::string> server_args;
        std::string host_settings; // lines of [host]; nats_url is added
        bool tls;         // the server requires TLS with a self-signed certificate
        bool trust_cert;  // the host names that certificate as its CA file
        bool starts;
    };
    const std::vector<Case> cases = {
        {"user and password", {"--user", "zem", "--pass", "secret"},
         "nats_user = zem\nnats_password = secret\n", false, false, true},
        {"wrong password", {"--user", "zem", "--pass", "secret"},
         "nats_user = zem\nnats_password = wrong\n", false, false, false},
        {"token", {"--auth", "t0ken"}, "nats_token = t0ken\n", false, false, true},
        {"TLS with a CA file", {}, "nats_tls = yes\n", true, true, true},
        {"TLS with an untrusted server", {}, "nats_tls = yes\n", true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::vector<std::string> server_args = c.server_args;
        std::string settings = c.host_settings;
        if (c.tls) {
            const auto cert = dir.path() / "cert.pem";
            const auto key = dir.path() / "key.pem";
            ChildProcess openssl("/usr/bin/openssl",
                                 {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                  "-keyout", key.string(), "-out", cert.string()},
                                 dir.path() / "openssl.log");
            ASSERT_EQ(openssl.wait_exit(10s), std::optional<int>(0)) << openssl.output();
            server_args.insert(server_args.end(),
                               {"--tls", "--tlscert", cert.string(), "--tlskey", key.string()});
            if (c.trust_cert) settings += "nats_ca_file = " + cert.string() + "\n";
        }
        NatsServer server(dir.path(), server_args);
        ASSERT_TRUE(server.ready());
        const auto config = dir.path() / "host.ini";
        std::ofstream(config) << "[host]\ntransport = nats\nnats_url = " << server.url() << "\n"
                              << settings;
        auto host = run_host({"--config", config.string(), (dir.path() / "net").string()},
                             dir.path() / "host.log");
        if (c.starts) {
            ASSERT_TRUE(host->wait_for_output("service started", 10s)) << host->output();
            host->signal(SIGTERM);
            EXPECT_EQ(host->wait_exit(1s), std::optional<int>(0)) << host->output();
        } else {
            EXPECT_EQ(host->wait_exit(10s), std::optional<int>(1));
            EXPECT_NE(host->output().find("nats: cannot connect to " + server.url() + ": "),
                      std::string::npos)
                << host->output();
        }
    }
}

TEST(NatsHost, UnreachableServerFailsTheStart) {
    ScratchDir dir;
    auto host = run_host({"--nats", "nats://127.0.0.1:" + std::to_string(free_loopback_port()),
                          (dir.path() / "net").string()},
                         dir.path() / "host.log");
    EXPECT_EQ(host->wait_exit(10s), std::optional<int>(1));
    EXPECT_NE(host->output().find("nats: cannot connect to"), std::string::npos) << host->output();
}

} // namespace
} // namespace zem::host_test
