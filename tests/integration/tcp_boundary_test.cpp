// The TCP transport as a hostile requester meets it, through the real host
// and plug-in: requesters that abandon their transfers, requesters that
// share request ids, a full host, and a host that asks for a secret.
#include "integration_support.h"

#include "client/record_codec.h"
#include "zem/tcp_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace zem::integration {
namespace {

constexpr int kChunk = 7168; // the host's chunk size in these tests

constexpr const char *kRequestChannel = "ZemBrQkService";
constexpr const char *kAckChannel = "ZemBrQkAckSvc";
constexpr const char *kDataChannel = "ZemQkBrService";
constexpr const char *kReplyChannel = "ZemQkBrAckSvc";

#if defined(__SANITIZE_ADDRESS__)
#define ZEM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEM_TEST_ASAN 1
#endif
#endif
#ifdef ZEM_TEST_ASAN
// Fewer under the sanitizer, whose quarantine (16 MiB here) keeps freed
// memory resident.
constexpr int kAbandoned = 300;
constexpr long kMemorySlackKiB = 24 * 1024;
#else
constexpr int kAbandoned = 1000;
constexpr long kMemorySlackKiB = 4 * 1024;
#endif

std::vector<std::uint8_t> record_bytes(const zem_request_data &record) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(zem::encode_record(record, kChunk, bytes));
    return bytes;
}

std::vector<std::uint8_t> retrieve(std::int32_t id, const char *source) {
    zem_request_data record{};
    record.request_id = id;
    record.action = ZEM_RETRIEVE;
    record.source = const_cast<char *>(source);
    return record_bytes(record);
}

std::vector<std::uint8_t> control(std::int32_t id, int action) {
    zem_request_data record{};
    record.request_id = id;
    record.action = action;
    return record_bytes(record);
}

// The first chunk of a store that never sends its last.
std::vector<std::uint8_t> first_store_chunk(std::int32_t id, const std::string &destination) {
    std::vector<char> data(kChunk, 'a');
    zem_request_data record{};
    record.request_id = id;
    record.action = ZEM_STORE;
    record.source = const_cast<char *>("local");
    record.destination = const_cast<char *>(destination.c_str());
    record.length = kChunk;
    record.final = 0;
    record.data = data.data();
    return record_bytes(record);
}

// Connects, takes the greeting and listens on both reply channels.
std::unique_ptr<RawConnection> requester(std::uint16_t port) {
    auto connection = std::make_unique<RawConnection>(port);
    const auto hello = connection->read_frame(5s);
    EXPECT_TRUE(hello && hello->type == zem::tcp::kHello);
    connection->listen(kDataChannel);
    connection->listen(kReplyChannel);
    return connection;
}

// Requesters that start a store or a retrieve and go away: the host ends
// their transfers when their connections close, so that its descriptors
// and memory come back to where they were.
TEST(TcpBoundary, AbandonedTransfersGiveBackTheirDescriptorsAndMemory) {
    HostSettings settings;
    // Freed memory in AddressSanitizer's quarantine would count as resident.
    const char *asan = std::getenv("ASAN_OPTIONS");
    settings.env = {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "quarantine_size_mb=16"};
    Deployment d(Transport::tcp, settings);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d.net() / "stores");
    write_pattern_file(d.net() / "source", 40 * kChunk, 81);
    const std::uint16_t port = d.host().port();
    const pid_t host = d.host().pid();

    auto abandon = [&](int first, int count) {
        for (int i = first; i < first + count; ++i) {
            RawConnection connection(port);
            connection.listen(kDataChannel);
            connection.listen(kReplyChannel);
            if (i % 2 == 0) {
                connection.send(kRequestChannel, first_store_chunk(1, "stores/" + std::to_string(i)));
            } else {
                connection.send(kRequestChannel, retrieve(1, "source"));
            }
        }
    };
    // The service thread handles requests in order: once a request made
    // after the abandoned ones is answered, their chunks and the terminates
    // for their connections have been handled too.
    fs::create_directories(d / "local");
    auto settle = [&] {
        const auto du = run_zem(d.zem({"du", "source"}));
        EXPECT_EQ(du.status, 0) << du.err;
        std::this_thread::sleep_for(200ms);
    };

    abandon(0, 100); // the first ones fill caches and pools
    settle();
    const long descriptors_before = open_descriptors(host);
    const long memory_before = memory_kib(host, "VmRSS");
    ASSERT_GT(descriptors_before, 0);

    abandon(100, kAbandoned);
    settle();
    const long descriptors_after = open_descriptors(host);
    const long memory_after = memory_kib(host, "VmRSS");
    std::printf("zem-host after %d abandoned transfers: %ld descriptors (%ld before), %ld KiB resident "
                "(%ld KiB before)\n",
                kAbandoned, descriptors_after, descriptors_before, memory_after, memory_before);
    EXPECT_EQ(descriptors_after, descriptors_before) << d.host().output().substr(0, 4000);
    // Each abandoned transfer held a file and a chunk or a window of chunks
    // (7 MiB for a thousand of them, 140 MiB while retrieves kept their
    // windows); what stays is allocator slack.
    EXPECT_LT(memory_after - memory_before, kMemorySlackKiB);

    // The host serves as before.
    const auto get = run_zem(d.zem({"get", "source", (d / "local" / "source").string()}));
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(compare_files(d.net() / "source", d / "local" / "source"), "");
}

// Reads a retrieve of request 1 to its end, acknowledging every chunk; the
// bytes received, and the size of each chunk's record in `sizes`.
std::string read_retrieve(RawConnection &connection, std::vector<std::size_t> *sizes = nullptr) {
    std::string content;
    for (;;) {
        const auto frame = connection.read_frame(10s);
        if (!frame) {
            ADD_FAILURE() << "the retrieve stopped after " << content.size() << " bytes";
            return content;
        }
        if (frame->channel != kDataChannel) continue;
        DecodedRecord chunk;
        if (!chunk.decode(frame->payload, kChunk)) {
            ADD_FAILURE() << "an undecodable chunk";
            return content;
        }
        EXPECT_EQ(chunk->request_id, 1);
        if (chunk->length > 0) content.append(chunk->data, static_cast<std::size_t>(chunk->length));
        if (sizes) sizes->push_back(frame->payload.size());
        connection.send(kAckChannel, control(1, ZEM_ACK));
        if (chunk->final) return content;
    }
}

// Data chunks reach a requester as far as their length only when it said
// that it reads them so; the bytes are the same either way.
TEST(TcpBoundary, ShortChunksGoOnlyToRequestersThatAskForThem) {
    HostSettings settings;
    settings.buffer_size = kChunk;
    Deployment d(Transport::tcp, settings);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d.net());
    write_pattern_file(d.net() / "file", 3 * kChunk + 101, 85);
    const std::string expected = read_file(d.net() / "file");
    for (const bool asks : {false, true}) {
        SCOPED_TRACE(asks ? "asks for short chunks" : "does not ask");
        RawConnection connection(d.host().port());
        const auto hello = connection.read_frame(5s);
        ASSERT_TRUE(hello && hello->type == zem::tcp::kHello);
        const std::string greeting(hello->payload.begin(), hello->payload.end());
        EXPECT_NE(greeting.find("short_chunks=1\n"), std::string::npos) << greeting;
        if (asks) {
            const std::string options = "short_chunks=1\n";
            ASSERT_TRUE(connection.send_bytes(zem::tcp::encode_control(zem::tcp::kOptions, options)));
        }
        connection.listen(kDataChannel);
        connection.listen(kReplyChannel);
        connection.send(kRequestChannel, retrieve(1, "file"));
        std::vector<std::size_t> sizes;
        const std::string content = read_retrieve(connection, &sizes);
        EXPECT_TRUE(content == expected) << content.size() << " bytes";
        ASSERT_EQ(sizes.size(), 4u);
        // The last chunk carries 101 bytes of data: 104 with their padding.
        EXPECT_EQ(sizes[3], asks ? sizes[0] - kChunk + 104 : sizes[0]);
    }
}

// Two requesters retrieve different files with the same request id while a
// third sends a terminate for that id: each gets its own file, whole.
TEST(TcpBoundary, RequestersSharingAnIdGetTheirOwnFiles) {
    HostSettings settings;
    settings.buffer_size = kChunk;
    Deployment d(Transport::tcp, settings);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d.net());
    write_pattern_file(d.net() / "a", 45 * kChunk + 17, 82);
    write_pattern_file(d.net() / "b", 52 * kChunk + 3, 83);
    const std::uint16_t port = d.host().port();

    auto a = requester(port);
    auto b = requester(port);
    auto meddler = requester(port);
    a->send(kRequestChannel, retrieve(1, "a"));
    b->send(kRequestChannel, retrieve(1, "b"));
    meddler->send(kRequestChannel, control(1, ZEM_TERMINATE));
    meddler->send(kAckChannel, control(1, ZEM_ACK));

    std::string got_b;
    std::thread reader([&] { got_b = read_retrieve(*b); });
    const std::string got_a = read_retrieve(*a);
    reader.join();
    EXPECT_TRUE(got_a == read_file(d.net() / "a")) << got_a.size() << " bytes";
    EXPECT_TRUE(got_b == read_file(d.net() / "b")) << got_b.size() << " bytes";
    // Nothing of theirs reached the third.
    EXPECT_FALSE(meddler->read_frame(300ms));
}

TEST(TcpBoundary, FullHostTurnsZemAwayAsBusy) {
    HostSettings settings;
    settings.host_section = "tcp_max_connections = 1\n";
    Deployment d(Transport::tcp, settings);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d.net());
    write_file(d.net() / "x", "12345");
    {
        const auto holder = requester(d.host().port());
        const auto busy = run_zem(d.zem({"du", "x"}));
        EXPECT_EQ(busy.status, 7) << busy.err;
        EXPECT_NE(busy.err.find("host busy: 1 connections are open"), std::string::npos) << busy.err;
    }
    ZemRun served;
    for (int attempt = 0; attempt < 50; ++attempt) {
        served = run_zem(d.zem({"du", "x"}));
        if (served.status != 7) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, "5\tx\n");
}

TEST(TcpBoundary, HostWithASecretServesOnlyRequestersThatKnowIt) {
    ScratchDir keys;
    const fs::path secret = keys / "secret", wrong = keys / "wrong";
    write_file(secret, "correct horse battery staple\n");
    write_file(wrong, "correct horse battery stable\n");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    HostSettings settings;
    settings.host_section = "secret_file = " + secret.string() + "\n";
    Deployment d(Transport::tcp, settings);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d / "local");
    write_pattern_file(d / "local" / "file", 10 * kChunk + 5, 84);

    const auto none = run_zem(d.zem({"put", (d / "local" / "file").string(), "file"}));
    EXPECT_EQ(none.status, 5) << none.err;
    EXPECT_NE(none.err.find("the host requires a secret (--secret-file)"), std::string::npos) << none.err;
    const auto refused = run_zem(d.zem({"--secret-file", wrong.string(), "put", (d / "local" / "file").string(), "file"}));
    EXPECT_EQ(refused.status, 5) << refused.err;
    EXPECT_NE(refused.err.find("authentication failed"), std::string::npos) << refused.err;
    EXPECT_NE(d.host().output().find(": authentication failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(d.net() / "file"));

    const auto put = run_zem(d.zem({"--secret-file", secret.string(), "put", (d / "local" / "file").string(), "file"}));
    EXPECT_EQ(put.status, 0) << put.err;
    const auto get = run_zem(d.zem({"--secret-file", secret.string(), "get", "file", (d / "local" / "back").string()}));
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(compare_files(d / "local" / "file", d / "local" / "back"), "");
}

} // namespace
} // namespace zem::integration
