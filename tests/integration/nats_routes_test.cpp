// Over NATS a store either arrives whole or fails clearly: neither a pause
// past the host's idle time nor a flood of another requester's records makes
// the host take a store's later chunk for the start of a new one.
#include "integration_support.h"

#include "client/channels.h"
#include "wire/zem_request_data.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace zem::integration {
namespace {

class NatsRoutes : public ::testing::Test {
protected:
    static void TearDownTestSuite() { nats_Close(); }
};

// Writes `size` pattern bytes to fd.
bool write_bytes(int fd, std::size_t size, unsigned char seed) {
    std::vector<unsigned char> block(size);
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(seed + i * 7);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, block.data() + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

TEST_F(NatsRoutes, AStoreThatPausesPastTheIdleTimeFailsClearly) {
    HostSettings settings;
    settings.buffer_size = 7168;
    settings.attributes = {"zem_idle_timeout=1"};
    Deployment d(Transport::nats, settings);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d.net());
    const fs::path fifo = d / "input";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // zem reads its standard input from the FIFO: half the bytes, then
    // nothing for well past the idle time, then the rest.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(write_bytes(fd, 300 * 1024, 3));
        std::this_thread::sleep_for(std::chrono::seconds(4));
        EXPECT_TRUE(write_bytes(fd, 300 * 1024, 5));
        ::close(fd);
    });
    const auto put = run_zem_with({}, fifo, d.zem({"put", "-", "paused.bin"}, 30));
    writer.join();
    EXPECT_NE(put.status, 0) << put.err;
    EXPECT_NE(put.err.find("the host ended the transfer"), std::string::npos) << put.err;
    // Nothing short of the whole took the target's place.
    EXPECT_FALSE(fs::exists(d.net() / "paused.bin"));
}

TEST_F(NatsRoutes, AFloodOfTerminatesFromFreshInboxesLeavesAStoreWhole) {
    HostSettings settings;
    settings.buffer_size = 7168;
    Deployment d(Transport::nats, settings);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d.net());
    write_pattern_file(d / "big.bin", 2001000, 17);

    ZemRun put;
    std::thread store([&] { put = run_zem(d.zem({"put", (d / "big.bin").string(), "big.bin"}, 30)); });
    natsConnection *flood = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&flood, d.nats()->url().c_str()), NATS_OK);
    const auto channels = Channels::for_subject("");
    std::vector<char> bytes(64);
    for (int n = 0; n < 100000; ++n) {
        zem_request_data record{};
        record.request_id = n % 64;
        record.action = ZEM_TERMINATE;
        const int length = zem_encode_record(&record, bytes.data(), static_cast<int>(bytes.size()), 0);
        ASSERT_GT(length, 0);
        const std::string inbox = "_INBOX.flood." + std::to_string(n);
        natsConnection_PublishRequest(flood, channels.request.c_str(), inbox.c_str(), bytes.data(), length);
    }
    natsConnection_Flush(flood);
    natsConnection_Destroy(flood);
    store.join();
    // The terminates reach no transfer of the store's: it ends whole, and
    // success always means every byte.
    EXPECT_EQ(put.status, 0) << put.err;
    if (put.status == 0) {
        EXPECT_EQ(compare_files(d / "big.bin", d.net() / "big.bin"), "");
    }
}

} // namespace
} // namespace zem::integration
