// zem-host over its embedded TCP transport, driven through raw frames.
#include "host_test_support.h"

#include "file_contents.h"
#include "flood_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <thread>

namespace zem::host_test {
namespace {

// How often `what` occurs in `text`.
std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class TcpHostTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {(dir_.path() / "net").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        host_ = start_tcp_host(dir_, args);
        ASSERT_TRUE(host_.process && host_.process->running());
    }

    std::unique_ptr<FrameClient> listening_client(std::uint32_t sync_id) {
        auto client = std::make_unique<FrameClient>(host_.port);
        client->listen(kDataChannel);
        client->listen(kReplyChannel);
        client->sync(sync_id);
        return client;
    }

    ScratchDir dir_;
    TcpHost host_;
};

TEST_F(TcpHostTest, EachConnectionHasItsOwnRequestIds) {
    start();
    auto a = listening_client(1000);
    auto b = listening_client(1000); // the same id as a's, on purpose
    FrameClient silent(host_.port);  // sends, never listens

    // Both use id 1; each gets its own answer, marked by the word it sent.
    a->send(kRequestChannel, request(1, 'E', {0xaaaa}));
    b->send(kRequestChannel, request(1, 'E', {0xbbbb}));
    const auto to_a = a->read_frame(5s);
    const auto to_b = b->read_frame(5s);
    ASSERT_TRUE(to_a && to_b);
    EXPECT_EQ(to_a->channel, kDataChannel);
    EXPECT_EQ(to_a->payload, request(1, 'E', {0xaaaa}));
    EXPECT_EQ(to_b->payload, request(1, 'E', {0xbbbb}));

    // The service sees two different ids for them.
    a->send(kRequestChannel, request(7, 'I'));
    b->send(kRequestChannel, request(7, 'I'));
    const auto seen_a = a->read_frame(5s);
    const auto seen_b = b->read_frame(5s);
    ASSERT_TRUE(seen_a && seen_b);
    ASSERT_EQ(seen_a->payload.size(), 9u);
    ASSERT_EQ(seen_b->payload.size(), 9u);
    EXPECT_EQ(request_id(seen_a->payload), 7u);
    EXPECT_EQ(request_id(seen_b->payload), 7u);
    const std::vector<std::uint8_t> host_a(seen_a->payload.begin() + 5, seen_a->payload.end());
    const std::vector<std::uint8_t> host_b(seen_b->payload.begin() + 5, seen_b->payload.end());
    EXPECT_NE(host_a, host_b);

    // An acknowledgement with b's id reaches b's transfer alone.
    b->send(kAckChannel, request(1, 'k'));
    const auto ack = b->read_frame(5s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->channel, kReplyChannel);
    EXPECT_EQ(ack->payload, request(1, 'k'));

    // The answer for a connection that does not listen reaches nobody else,
    // and neither does a message for an id that no connection holds.
    silent.send(kRequestChannel, request(1, 'E'));
    a->send(kRequestChannel, request(4, 'U', {0x7fff0000}));
    a->sync(2000);
    EXPECT_FALSE(silent.read_frame(300ms));
    EXPECT_FALSE(b->read_frame(300ms));
    EXPECT_FALSE(a->read_frame(100ms));
}

TEST_F(TcpHostTest, ClosingAConnectionEndsItsTransfers) {
    const auto request_log = dir_.path() / "requests.log";
    start({"--attr", "zem_debug_file=" + request_log.string()});
    // The ids the service sees for a connection's requests.
    auto host_ids = [](FrameClient &client, const std::vector<std::uint32_t> &ids) {
        std::vector<std::uint32_t> seen;
        for (const auto id : ids) {
            client.send(kRequestChannel, request(id, 'I'));
            const auto answer = client.read_frame(5s);
            if (!answer || answer->payload.size() != 9) throw std::runtime_error("no id answer");
            seen.push_back(request_id({answer->payload.begin() + 5, answer->payload.end()}));
        }
        return seen;
    };
    auto stays = listening_client(100);
    const auto kept = host_ids(*stays, {1});
    std::vector<std::uint32_t> ended;
    {
        auto goes = listening_client(100);
        ended = host_ids(*goes, {1, 2, 3});
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto terminated = [&](std::uint32_t id) {
        return test_support::read_file(request_log).find("terminate " + std::to_string(id) + "\n") !=
               std::string::npos;
    };
    while (std::chrono::steady_clock::now() < deadline &&
           !std::all_of(ended.begin(), ended.end(), terminated))
        std::this_thread::sleep_for(20ms);
    for (const auto id : ended) EXPECT_TRUE(terminated(id)) << id << "\n" << test_support::read_file(request_log);
    // The other connection's transfer goes on.
    stays->sync(101);
    EXPECT_FALSE(terminated(kept[0])) << test_support::read_file(request_log);
}

TEST_F(TcpHostTest, BadFrameClosesOnlyItsConnection) {
    start();
    auto healthy = listening_client(1000);
    const auto frame = [](std::uint8_t type, std::string_view name, std::size_t payload) {
        std::vector<std::uint8_t> bytes(payload, 0);
        return zem::tcp::encode_frame(type, name, bytes.data(), bytes.size());
    };
    const auto prefix_only = [](std::uint32_t length) {
        return std::vector<std::uint8_t>{std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                         std::uint8_t(length >> 8), std::uint8_t(length)};
    };
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"unknown frame type", frame(8, kRequestChannel, 8)},
        {"empty channel name", frame(zem::tcp::kMessage, "", 8)},
        {"LISTEN with a payload", frame(zem::tcp::kListen, kDataChannel, 4)},
        {"frame shorter than its header", prefix_only(2)},
        {"frame over the size limit", prefix_only(zem::tcp::kMaxFrame + 1)},
        {"a frame only the host sends", frame(zem::tcp::kHello, "zem", 8)},
    };
    // A channel name longer than the rest of the frame.
    cases.push_back({"name longer than the frame", frame(zem::tcp::kMessage, "abcdef", 0)});
    cases.back().bytes[6] = 9;

    std::uint32_t id = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FrameClient victim(host_.port);
        victim.send_raw(c.bytes);
        EXPECT_TRUE(victim.closed_by_host(5s));
        healthy->send(kRequestChannel, request(id, 'E'));
        const auto answer = healthy->read_frame(5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(request_id(answer->payload), id);
        ++id;
    }
    EXPECT_TRUE(host_.process->running());
}

TEST_F(TcpHostTest, SlowReaderIsClosedWhileOthersKeepGoing) {
    const auto config = dir_.path() / "host.ini";
    std::ofstream(config) << "[host]\ntcp_queue_limit = 1048576\n";
    start({"--config", config.string()});
    auto slow = listening_client(1000);
    auto fast = listening_client(2000);

    // 32 MiB for a client that reads nothing: far more than the socket
    // buffers and the queue limit hold.
    slow->send(kRequestChannel, request(5, 'F', {32, 1024 * 1024}));
    EXPECT_TRUE(host_.process->wait_for_output("fell behind", 10s)) << host_.process->output();
    for (std::uint32_t id = 10; id < 20; ++id) {
        fast->send(kRequestChannel, request(id, 'E'));
        const auto answer = fast->read_frame(5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(request_id(answer->payload), id);
    }
    EXPECT_TRUE(slow->closed_by_host(10s));
    EXPECT_TRUE(host_.process->running());
}

TEST_F(TcpHostTest, ReportsAreFormattedWithTheCatalogueAndTimersTick) {
    start();
    auto client = listening_client(1000);
    client->send(kRequestChannel, request(1, 'R'));
    EXPECT_TRUE(host_.process->wait_for_output("-51994", 5s));
    const std::regex line(R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} ERROR -51994 unknown action 42 in zem_actions_e\n)");
    EXPECT_TRUE(std::regex_search(host_.process->output(), line)) << host_.process->output();

    std::this_thread::sleep_for(200ms);
    client->send(kRequestChannel, request(2, 'T'));
    const auto answer = client->read_frame(5s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->payload.size(), 9u);
    EXPECT_GT(request_id({answer->payload.begin() + 5, answer->payload.end()}), 0u);
}

TEST_F(TcpHostTest, SubjectVariantUsesSuffixedChannels) {
    start({"--subject", "lab1"});
    FrameClient client(host_.port);
    client.listen("ZemQkBrService_lab1");
    client.listen("ZemQkBrAckSvc_lab1");
    // The plain channel names are not served in this variant.
    client.send(kRequestChannel, request(1, 'E'));
    client.send("ZemBrQkService_lab1", request(2, 'E'));
    client.send("ZemBrQkAckSvc_lab1", request(3, 'k'));
    const auto data = client.read_frame(5s);
    const auto reply = client.read_frame(5s);
    ASSERT_TRUE(data && reply);
    EXPECT_EQ(data->channel, "ZemQkBrService_lab1");
    EXPECT_EQ(request_id(data->payload), 2u);
    EXPECT_EQ(reply->channel, "ZemQkBrAckSvc_lab1");
    EXPECT_EQ(request_id(reply->payload), 3u);
    EXPECT_TRUE(host_.process->wait_for_output("\"ZemBrQkService\" are dropped", 5s));
}

TEST_F(TcpHostTest, AConnectionOverItsShareOfIdsEndsItsOldestTransfer) {
    const auto request_log = dir_.path() / "requests.log";
    start({"--attr", "zem_debug_file=" + request_log.string()});
    FrameClient client(host_.port);
    client.listen(kDataChannel);
    client.listen(kReplyChannel);
    client.send(kRequestChannel, request(1, 'I'));
    const auto answer = client.read_frame(5s);
    ASSERT_TRUE(answer && answer->payload.size() == 9);
    const std::uint32_t oldest = request_id({answer->payload.begin() + 5, answer->payload.end()});
    // A connection holds 4096 ids at once: ids 1 to 4096 fit, the sync's
    // id 4097 retires the oldest.
    std::vector<std::uint8_t> burst;
    for (std::uint32_t id = 2; id <= 4096; ++id) {
        const auto frame = zem::tcp::encode_frame(zem::tcp::kMessage, kRequestChannel, request(id, 'x').data(), 5);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    client.send_raw(burst);
    client.sync(4097);
    const std::string log = test_support::read_file(request_log);
    EXPECT_EQ(occurrences(log, "terminate "), 1u) << "one terminate, for the oldest id only";
    EXPECT_NE(log.find("terminate " + std::to_string(oldest) + "\n"), std::string::npos);
}

// Resident memory of a process in KiB, from /proc/PID/status; -1 when unknown.
long resident_kib(pid_t pid) {
    const std::string status = test_support::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

std::vector<std::uint8_t> prefix_of(std::uint32_t length) {
    return {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
            std::uint8_t(length)};
}

TEST_F(TcpHostTest, FramesSplitAnywhereAndLargeOnesBackToBack) {
    start();
    auto client = listening_client(1000);
    // A frame cut at every byte: prefix, type, name length, name and payload
    // each arrive in two reads.
    const auto small = request(5, 'E', {0x01020304, 0x05060708});
    const auto frame = zem::tcp::encode_frame(zem::tcp::kMessage, kRequestChannel, small.data(), small.size());
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        client->send_raw({frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)});
        std::this_thread::sleep_for(2ms);
        client->send_raw({frame.begin() + static_cast<std::ptrdiff_t>(cut), frame.end()});
        const auto echo = client->read_frame(5s);
        ASSERT_TRUE(echo) << "cut at " << cut;
        EXPECT_EQ(echo->payload, small) << "cut at " << cut;
    }
    // Large payloads of different sizes in a row, each read into a buffer an
    // earlier one may have left: every echo is exactly its own message.
    std::vector<std::vector<std::uint8_t>> large;
    for (const std::size_t size : {300000u, 200000u, 260000u, 70000u}) {
        std::vector<std::uint8_t> payload = request(static_cast<std::uint32_t>(6 + large.size()), 'E');
        for (std::size_t i = payload.size(); i < size; ++i)
            payload.push_back(static_cast<std::uint8_t>(i * 7 + size));
        large.push_back(std::move(payload));
    }
    for (const auto &payload : large) client->send(kRequestChannel, payload);
    for (const auto &payload : large) {
        const auto echo = client->read_frame(10s);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->payload, payload);
    }
}

TEST_F(TcpHostTest, LargeMessagesReachASlowReaderWholeAndInOrder) {
    start();
    auto reader = listening_client(1000);
    // Messages larger than the socket takes at once, to a reader that pauses
    // before each: the host sends each in parts, some straight from the
    // service's message and the rest from its own copy.
    constexpr std::uint32_t kRounds = 4, kCount = 2, kSize = 8 * 1024 * 1024;
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        const std::uint32_t id = 10 + round;
        reader->send(kRequestChannel, request(id, 'F', {kCount, kSize}));
        for (std::uint32_t i = 0; i < kCount; ++i) {
            std::this_thread::sleep_for(20ms);
            const auto frame = reader->read_frame(30s);
            ASSERT_TRUE(frame) << "round " << round << ", message " << i;
            ASSERT_EQ(frame->payload.size(), kSize);
            EXPECT_EQ(request_id(frame->payload), id);
            std::size_t wrong = 0;
            for (std::size_t at = 4; at < kSize; ++at) wrong += frame->payload[at] != flood_byte(i, at);
            EXPECT_EQ(wrong, 0u) << "round " << round << ", message " << i;
        }
    }
}

TEST_F(TcpHostTest, EveryFrameOfOneReadIsHandledInOrder) {
    start();
    auto client = listening_client(1000);
    // Many requests in one write reach the service together; the last of
    // them must be handled without any later traffic to wake the service.
    for (const int count : {1, 2, 300}) {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < count; ++i) {
            const auto payload = request(static_cast<std::uint32_t>(10 + i), 'E', {static_cast<std::uint32_t>(i)});
            const auto frame =
                zem::tcp::encode_frame(zem::tcp::kMessage, kRequestChannel, payload.data(), payload.size());
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        client->send_raw(bytes);
        for (int i = 0; i < count; ++i) {
            const auto echo = client->read_frame(5s);
            ASSERT_TRUE(echo) << "echo " << i << " of " << count;
            EXPECT_EQ(echo->payload,
                      request(static_cast<std::uint32_t>(10 + i), 'E', {static_cast<std::uint32_t>(i)}));
        }
    }
}

TEST_F(TcpHostTest, AnAcknowledgementWaitsWhileItsConnectionsOutputIsBackedUp) {
    const auto request_log = dir_.path() / "requests.log";
    start({"--attr", "zem_debug_file=" + request_log.string()});
    auto reader = listening_client(1000);
    auto other = listening_client(1000);
    // The log names the host's ids: what is looked for is the command.
    const auto logged = [&](const std::string &what) {
        return test_support::read_file(request_log).find(what) != std::string::npos;
    };
    // 48 MiB that `reader` takes none of yet: most of it waits in the host.
    constexpr std::uint32_t kCount = 48, kSize = 1024 * 1024;
    reader->send(kRequestChannel, request(2, 'F', {kCount, kSize}));
    for (int i = 0; i < 500 && !logged(" F\n"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(logged(" F\n"));
    // Once another connection's request is answered, the service has handled
    // the flood and the transport holds its frames.
    other->sync(2001);
    reader->send(kAckChannel, request(2, 'k'));
    other->sync(2002);
    EXPECT_FALSE(logged("ack ")) << "the service got an acknowledgement while its output waited";
    // As the reader takes the flood, the acknowledgement goes on.
    for (std::uint32_t i = 0; i < kCount; ++i) {
        const auto frame = reader->read_frame(30s);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->payload.size(), kSize);
    }
    const auto answer = reader->read_frame(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->channel, kReplyChannel);
    EXPECT_EQ(answer->payload, request(2, 'k'));
    EXPECT_TRUE(logged("ack "));
}

TEST_F(TcpHostTest, ANewRetrieveWaitsWhileTheHostHoldsMuchOutput) {
    const auto request_log = dir_.path() / "requests.log";
    const auto config = dir_.path() / "host.ini";
    std::ofstream(config) << "[host]\ntcp_output_limit = 1048576\n";
    start({"--config", config.string(), "--attr", "zem_debug_file=" + request_log.string()});
    auto reader = listening_client(1000);
    auto other = listening_client(2000);
    const auto logged = [&](const std::string &what) {
        return test_support::read_file(request_log).find(what) != std::string::npos;
    };
    // A record's request id, then its action: 1 is a retrieve.
    const auto retrieve = [](std::uint32_t id) {
        auto record = request(id, '\0');
        record.insert(record.end(), {0, 0, 1});
        return record;
    };
    other->send(kRequestChannel, retrieve(4));
    const auto begun = other->read_frame(10s);
    ASSERT_TRUE(begun);
    // 48 MiB that `reader` takes none of: far more than the output limit
    // waits in the host.
    reader->send(kRequestChannel, request(2, 'F', {48, 1024 * 1024}));
    for (int i = 0; i < 500 && !logged(" F\n"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(logged(" F\n"));

    // A retrieve already begun, and other requests, go on.
    other->send(kRequestChannel, retrieve(4));
    other->send(kRequestChannel, request(2001, 'E', {0x5eed}));
    const auto going_on = other->read_frame(10s);
    const auto echo = other->read_frame(10s);
    ASSERT_TRUE(going_on && echo);
    EXPECT_EQ(going_on->payload, retrieve(4));
    EXPECT_EQ(echo->payload, request(2001, 'E', {0x5eed}));
    // A new retrieve waits, yet is answered in time while the flood still
    // waits; one whose requester went away meanwhile is never begun.
    {
        FrameClient gone(host_.port);
        gone.listen(kReplyChannel);
        gone.send(kRequestChannel, retrieve(5));
    }
    other->send(kRequestChannel, retrieve(3));
    std::this_thread::sleep_for(200ms);
    const auto retrieves = [&] { return occurrences(test_support::read_file(request_log), "retrieve "); };
    EXPECT_EQ(retrieves(), 2u) << "a retrieve began while the output was over its limit";
    const auto answer = other->read_frame(30s);
    ASSERT_TRUE(answer) << host_.process->output();
    EXPECT_EQ(answer->payload, retrieve(3));
    EXPECT_EQ(retrieves(), 3u) << "the retrieve of a requester that went away began";
    EXPECT_TRUE(host_.process->running());
}

TEST_F(TcpHostTest, SlowFramesAndSilentConnectionsAreClosed) {
    const auto config = dir_.path() / "host.ini";
    std::ofstream(config) << "[host]\ntcp_frame_timeout = 1\ntcp_idle_timeout = 2\n";
    start({"--config", config.string()});
    auto steady = listening_client(1000);
    FrameClient trickling(host_.port);
    FrameClient silent(host_.port);

    // A frame that arrives a byte at a time is closed after the frame
    // timeout, however long it keeps sending; a connection that sends whole
    // frames stays open past the idle timeout.
    const auto frame = zem::tcp::encode_frame(zem::tcp::kMessage, kRequestChannel, "0123456789", 10);
    std::size_t sent = 0;
    for (std::uint32_t id = 1; id <= 8; ++id) {
        if (sent < frame.size()) trickling.try_send_raw({frame[sent++]});
        steady->send(kRequestChannel, request(id, 'E'));
        const auto answer = steady->read_frame(5s);
        ASSERT_TRUE(answer) << host_.process->output();
        EXPECT_EQ(request_id(answer->payload), id);
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_TRUE(trickling.closed_by_host(5s));
    EXPECT_TRUE(silent.closed_by_host(5s));
    const std::string output = host_.process->output();
    EXPECT_NE(output.find("a frame it began is not complete after 1 s (tcp_frame_timeout)"), std::string::npos)
        << output;
    EXPECT_NE(output.find("it sent no frame for 2 s (tcp_idle_timeout)"), std::string::npos) << output;
    steady->sync(2000);
}

TEST_F(TcpHostTest, AnnouncedFramesCostNothingBeforeTheyArrive) {
    start();
    auto probe = listening_client(1000);
    const pid_t host = host_.process->pid();
    const long before = resident_kib(host);
    ASSERT_GT(before, 0);

    // Fifty connections each announce the largest frame and send its header
    // and a few bytes of payload, then nothing more.
    std::vector<std::unique_ptr<FrameClient>> announcers;
    for (int i = 0; i < 50; ++i) {
        auto client = std::make_unique<FrameClient>(host_.port);
        auto bytes = prefix_of(zem::tcp::kMaxFrame);
        const auto header = zem::tcp::encode_frame(zem::tcp::kMessage, kRequestChannel, "abcd", 4);
        bytes.insert(bytes.end(), header.begin() + 4, header.end());
        client->send_raw(bytes);
        announcers.push_back(std::move(client));
    }
    probe->sync(1001);
    std::this_thread::sleep_for(300ms);
    const long after = resident_kib(host);
    std::printf("zem-host resident memory: %ld KiB before, %ld KiB with 50 announced frames\n", before, after);
    // Buffering what was announced would take 850 MiB.
    EXPECT_LT(after - before, 64 * 1024);
    EXPECT_TRUE(host_.process->running());
}

TEST_F(TcpHostTest, FloodingConnectionSlowsOnlyItself) {
    const auto request_log = dir_.path() / "requests.log";
    const auto config = dir_.path() / "host.ini";
    std::ofstream(config) << "[host]\ntcp_input_limit = 1048576\n";
    start({"--config", config.string(), "--attr", "zem_debug_file=" + request_log.string()});
    FrameClient flooder(host_.port);
    FrameClient other(host_.port);
    other.listen(kReplyChannel);

    // The service thread sleeps while the flooder sends 32 MiB; the host
    // takes at most about 1 MiB of it before it stops reading the flooder,
    // so the other connection's request waits behind that much, not behind
    // the whole flood.
    flooder.send(kRequestChannel, request(1, 'S', {1500}));
    std::thread flood([&flooder] {
        std::vector<std::uint8_t> message = request(2, 'x');
        message.resize(64 * 1024, 0x5a);
        for (int i = 0; i < 512; ++i) flooder.send(kRequestChannel, message);
    });
    std::this_thread::sleep_for(300ms);
    other.send(kRequestChannel, request(3, 'A'));
    const auto answer = other.read_frame(20s);
    flood.join();
    ASSERT_TRUE(answer) << host_.process->output();
    EXPECT_EQ(request_id(answer->payload), 3u);

    other.listen(kDataChannel);
    other.sync(4); // everything before it was handled and logged
    const std::string log = test_support::read_file(request_log);
    const auto answered = log.find(" A\n");
    ASSERT_NE(answered, std::string::npos) << log;
    std::size_t flood_before = 0;
    for (auto at = log.find(" x\n"); at < answered; at = log.find(" x\n", at + 1)) ++flood_before;
    std::printf("flood messages handled before the other connection's request: %zu of 512\n", flood_before);
    EXPECT_LT(flood_before, 100u);
}

TEST_F(TcpHostTest, BusyHostSaysSoAndClosesTheConnection) {
    const auto config = dir_.path() / "host.ini";
    std::ofstream(config) << "[host]\ntcp_max_connections = 2\n";
    start({"--config", config.string()});
    auto first = std::make_unique<FrameClient>(host_.port);
    FrameClient second(host_.port);
    ASSERT_TRUE(first->greeting() && second.greeting());
    EXPECT_EQ(first->greeting()->type, zem::tcp::kHello);

    FrameClient third(host_.port);
    ASSERT_TRUE(third.greeting());
    EXPECT_EQ(third.greeting()->type, zem::tcp::kRefused);
    EXPECT_EQ(payload_text(*third.greeting()), "host busy: 2 connections are open");
    EXPECT_TRUE(third.closed_by_host(5s));
    EXPECT_TRUE(host_.process->wait_for_output(
        "refusing a connection from 127.0.0.1:", 5s));
    EXPECT_NE(host_.process->output().find("host busy: 2 connections are open (tcp_max_connections)"),
              std::string::npos);

    // A place that comes free is served again.
    first.reset();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        FrameClient next(host_.port);
        served = next.greeting() && next.greeting()->type == zem::tcp::kHello;
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
}

TEST_F(TcpHostTest, BusyIsSaidEvenWhenAFloodOfRefusalsLingers) {
    // Refusals linger a while to be read; past their own bound, a flood's
    // newcomers are still told "busy" before their close, never just closed.
    const auto config = dir_.path() / "host.ini";
    std::ofstream(config) << "[host]\ntcp_max_connections = 2\n";
    start({"--config", config.string()});
    std::vector<std::unique_ptr<FrameClient>> flood;
    for (int i = 0; i < 2 + 80; ++i) flood.push_back(std::make_unique<FrameClient>(host_.port));
    for (const auto &client : flood) {
        ASSERT_TRUE(client->greeting());
    }
    FrameClient honest(host_.port);
    ASSERT_TRUE(honest.greeting());
    EXPECT_EQ(honest.greeting()->type, zem::tcp::kRefused);
    EXPECT_EQ(payload_text(*honest.greeting()), "host busy: 2 connections are open");
    EXPECT_TRUE(honest.closed_by_host(5s));
    // The flood writes a few lines, not one per refusal.
    const std::string log = host_.process->output();
    std::size_t lines = 0;
    for (auto at = log.find("refusing a connection from"); at != std::string::npos;
         at = log.find("refusing a connection from", at + 1))
        ++lines;
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, 40u);
}

TEST_F(TcpHostTest, HelloAnnouncesTheServiceSettings) {
    start({"--attr", "zem_buffer_size=4096", "--attr", "zem_window_size=7"});
    FrameClient client(host_.port);
    ASSERT_TRUE(client.greeting());
    EXPECT_EQ(client.greeting()->type, zem::tcp::kHello);
    EXPECT_EQ(client.greeting()->channel, "zem");
    EXPECT_EQ(payload_text(*client.greeting()),
              "version=1\nauth=none\nbuffer_size=4096\nwindow=7\nshort_chunks=1\n");
}

// Without settings zem-host gives the service its own chunk size, not the
// plug-in's small one, and the plug-in's window (20 of its chunks hold
// more than 1 MiB).
TEST_F(TcpHostTest, HelloAnnouncesTheHostDefaults) {
    start({});
    FrameClient client(host_.port);
    ASSERT_TRUE(client.greeting());
    EXPECT_EQ(payload_text(*client.greeting()),
              "version=1\nauth=none\nbuffer_size=262144\nwindow=20\nshort_chunks=1\n");
}

// The secret of the hosts below: long enough for zem-host to serve with.
const std::string kSecret = "s3cret-s3cret-s3cret";

class TcpAuthTest : public TcpHostTest {
protected:
    void SetUp() override {
        secret_file_ = dir_.path() / "secret";
        std::ofstream(secret_file_) << kSecret << "\n";
        std::filesystem::permissions(secret_file_, std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
        const auto config = dir_.path() / "host.ini";
        std::ofstream(config) << "[host]\nsecret_file = " << secret_file_.string()
                              << "\ntcp_frame_timeout = 1\n";
        start({"--config", config.string()});
    }
    std::filesystem::path secret_file_;
};

TEST_F(TcpAuthTest, TheRightSecretOpensTheConnection) {
    FrameClient client(host_.port);
    ASSERT_TRUE(client.greeting());
    EXPECT_EQ(zem::tcp::hello_value(payload_text(*client.greeting()), "auth"), "secret");
    const auto answer = client.authenticate(kSecret);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, zem::tcp::kReady);
    client.listen(kDataChannel);
    client.sync(1);
    EXPECT_EQ(host_.process->output().find("secret file"), std::string::npos) << "no warning for mode 600";
}

TEST_F(TcpAuthTest, AnythingElseIsRefusedWithAReason) {
    struct Case {
        const char *what;
        std::function<void(FrameClient &)> act;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"a shorter secret",
         [](FrameClient &c) { c.send_raw(zem::tcp::encode_control(zem::tcp::kAuth, kSecret.substr(1))); },
         "authentication failed"},
        {"a longer secret",
         [](FrameClient &c) { c.send_raw(zem::tcp::encode_control(zem::tcp::kAuth, kSecret + "\n")); },
         "authentication failed"},
        {"LISTEN first", [](FrameClient &c) { c.listen(kDataChannel); }, "authentication required"},
        {"a request first", [](FrameClient &c) { c.send(kRequestChannel, request(1, 'E')); },
         "authentication required"},
        {"a large frame first",
         [](FrameClient &c) {
             const std::vector<std::uint8_t> big(64 * 1024, 1);
             c.try_send_raw(zem::tcp::encode_control(zem::tcp::kAuth, std::string(big.begin(), big.end())));
         },
         "authentication required"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FrameClient client(host_.port);
        ASSERT_TRUE(client.greeting());
        c.act(client);
        const auto answer = client.read_frame(5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, zem::tcp::kRefused);
        EXPECT_EQ(payload_text(*answer), c.reason);
        EXPECT_TRUE(client.closed_by_host(5s));
    }
    EXPECT_TRUE(host_.process->wait_for_output(": authentication failed", 5s));
    const std::regex line(R"(WARN tcp: refusing connection #\d+ \(127\.0\.0\.1:\d+\): authentication failed)");
    EXPECT_TRUE(std::regex_search(host_.process->output(), line)) << host_.process->output();

    // Without AUTH the connection ends after the frame timeout.
    FrameClient silent(host_.port);
    EXPECT_TRUE(silent.closed_by_host(5s));
    EXPECT_TRUE(host_.process->wait_for_output("no authentication within 1 s", 5s));
    EXPECT_TRUE(host_.process->running());
}

// Wrong secrets from one address, many at once and then one after another:
// every one is refused, the host logs few lines about them and says how many
// it left out, and a requester with the right secret gets in from the same
// address meanwhile.
TEST_F(TcpAuthTest, GuessesFromOneAddressAreRefusedQuietlyAndTheSecretStillWorks) {
    const auto refused = [](FrameClient &c) {
        const auto answer = c.read_frame(30s);
        return answer && answer->type == zem::tcp::kRefused &&
               payload_text(*answer).rfind("authentication failed", 0) == 0;
    };
    constexpr int kAtOnce = 30;
    {
        std::vector<std::unique_ptr<FrameClient>> guessers;
        for (int i = 0; i < kAtOnce; ++i) {
            guessers.push_back(std::make_unique<FrameClient>(host_.port));
            ASSERT_TRUE(guessers.back()->greeting()) << i;
            guessers.back()->send_raw(zem::tcp::encode_control(zem::tcp::kAuth, "guess " + std::to_string(i) + kSecret));
        }
        for (int i = 0; i < kAtOnce; ++i) EXPECT_TRUE(refused(*guessers[i])) << i;
    }

    // One guess after another goes on while the honest requester connects.
    std::atomic<bool> stop{false};
    std::atomic<int> guessed{0};
    std::thread guesser([&] {
        while (!stop) {
            FrameClient c(host_.port);
            if (!c.greeting()) return;
            c.send_raw(zem::tcp::encode_control(zem::tcp::kAuth, "guess " + std::to_string(guessed.load())));
            if (!refused(c)) return;
            ++guessed;
        }
    });
    FrameClient honest(host_.port);
    ASSERT_TRUE(honest.greeting());
    honest.send_raw(zem::tcp::encode_control(zem::tcp::kAuth, kSecret));
    const auto answer = honest.read_frame(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, zem::tcp::kReady) << payload_text(*answer);
    honest.listen(kDataChannel);
    honest.sync(1);
    const bool counted = host_.process->wait_for_output("that did not authenticate)", 30s);
    stop = true;
    guesser.join();
    EXPECT_TRUE(counted) << host_.process->output();

    const std::string log = host_.process->output();
    const int failures = kAtOnce + guessed.load();
    int refusal_lines = 0;
    for (auto at = log.find("): authentication failed"); at != std::string::npos;
         at = log.find("): authentication failed", at + 1))
        ++refusal_lines;
    EXPECT_GE(refusal_lines, 1);
    EXPECT_LT(refusal_lines, failures / 2) << log;
    EXPECT_NE(log.find("authenticated"), std::string::npos);
    EXPECT_TRUE(host_.process->running());
}

TEST(TcpHostStart, ListeningBeyondLoopbackNeedsASecretOrATrustedNetwork) {
    ScratchDir dir;
    const std::string everywhere = "0.0.0.0:" + std::to_string(free_loopback_port());
    const auto empty = dir.path() / "empty";
    std::ofstream(empty) << "\n";
    const auto shared = dir.path() / "shared";
    std::ofstream(shared) << kSecret;
    const auto short_secret = dir.path() / "short";
    std::ofstream(short_secret) << std::string(15, 'x') << "\n";
    std::filesystem::permissions(shared, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> refused = {
        {{"--listen", everywhere}, "needs a secret that requesters present: give --secret-file FILE"},
        {{"--listen", everywhere}, "--trusted-network"},
        {{"--listen", "[::]:" + std::to_string(free_loopback_port())}, "needs a secret"},
        {{"--secret-file", empty.string()}, "the secret file " + empty.string() + " is empty"},
        {{"--secret-file", (dir.path() / "missing").string()}, "cannot read the secret file"},
        {{"--secret-file", short_secret.string()},
         "the secret in " + short_secret.string() + " is 15 bytes long; it needs at least 16 (make one with: "
         "head -c 32 /dev/urandom | base64 > " + short_secret.string() + ")"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> args = {(dir.path() / "net").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto host = run_host(args, dir.path() / "host.log");
        EXPECT_EQ(host->wait_exit(5s), std::optional<int>(2));
        EXPECT_NE(host->output().find(c.expected), std::string::npos) << host->output();
        EXPECT_EQ(host->output().find("loaded"), std::string::npos) << host->output();
    }

    // A trusted network serves without a secret (tests reach it on loopback only).
    {
        auto host = run_host({(dir.path() / "net").string(), "--listen", everywhere, "--trusted-network"},
                             dir.path() / "trusted.log");
        ASSERT_TRUE(host->wait_for_output("service started", 10s)) << host->output();
        EXPECT_NE(host->output().find("without authentication"), std::string::npos) << host->output();
        FrameClient client(static_cast<std::uint16_t>(std::stoi(everywhere.substr(8))));
        ASSERT_TRUE(client.greeting());
        EXPECT_EQ(zem::tcp::hello_value(payload_text(*client.greeting()), "auth"), "none");
        host->signal(SIGTERM);
        EXPECT_EQ(host->wait_exit(5s), std::optional<int>(0));
    }

    // A secret readable by others works, with a warning.
    auto host = start_tcp_host(dir, {(dir.path() / "net").string(), "--secret-file", shared.string()});
    ASSERT_TRUE(host.process && host.process->running());
    EXPECT_NE(host.process->output().find("is readable by its group or by others"), std::string::npos);
    FrameClient client(host.port);
    const auto answer = client.authenticate(kSecret);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, zem::tcp::kReady);
}

} // namespace
} // namespace zem::host_test
