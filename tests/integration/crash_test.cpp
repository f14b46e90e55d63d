// The host killed (SIGKILL) at random moments of many stores, then started
// again on the same folder: no file under a final name is ever short, mixed
// or corrupt, and every store that zem reported as done is there whole
// (or replaced by a later store of the same name that reached the host).
#include "integration_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

namespace zem::integration {
namespace {

constexpr int kTargets = 6;
constexpr int kVersions = 5;

// What may lie under a target now: the version the last store zem saw
// complete put there (or the first one), and every version stored to it
// since, whose final chunk may have reached the host before it died.
struct Expected {
    int done = -1; // -1: the file the test began with
    std::vector<int> since;
};

int stores_to_run()
{
    // ZEM_CRASH_STORES runs more (or fewer) stores than the default.
    const char *value = std::getenv("ZEM_CRASH_STORES");
    const int stores = value ? std::atoi(value) : 0;
    return stores > 0 ? stores : 200;
}

TEST(Crash, HostKilledDuringStoresNeverLeavesAShortOrMixedFile)
{
    ScratchDir scratch;
    const fs::path local = scratch / "local";
    const fs::path net = scratch / "net";
    fs::create_directories(local);
    fs::create_directories(net);
    // Versions of different sizes, so that a short or mixed file shows.
    std::vector<std::string> versions;
    for (int v = 0; v < kVersions; ++v) {
        const fs::path path = local / ("v" + std::to_string(v));
        // 100 KB to 12 MB: the largest takes long enough to be cut.
        const std::uint64_t sizes[kVersions] = {100000, 400001, 1500002, 4000003, 12000004};
        write_pattern_file(path, sizes[v], 100 + v);
        versions.push_back(read_file(path));
    }
    const std::string original = "the file before any store";
    for (int t = 0; t < kTargets; ++t) write_file(net / ("t" + std::to_string(t)), original);

    std::mt19937 random(20261215);
    std::vector<Expected> expected(kTargets);
    const int total = stores_to_run();
    int run = 0, rounds = 0, done = 0;
    while (run < total) {
        HostSettings settings;
        settings.netdir = net;
        settings.buffer_size = 16384;
        Host host(scratch.path(), settings);
        ASSERT_TRUE(host.started()) << host.output();
        const auto options = host.zem_options();
        // The host dies a random moment into a random one of the next five
        // stores, which stores the largest version (40 to 80 ms here).
        const int victim = std::uniform_int_distribution<int>(0, 4)(random);
        const int delay_ms = std::uniform_int_distribution<int>(0, 60)(random);
        for (int i = 0; i < 5 && run < total; ++i, ++run) {
            const int target = std::uniform_int_distribution<int>(0, kTargets - 1)(random);
            const int version =
                i == victim ? kVersions - 1 : std::uniform_int_distribution<int>(0, kVersions - 2)(random);
            const fs::path source = local / ("v" + std::to_string(version));
            auto put = start_zem(join(options, {"--timeout", "5", "put", source.string(), "t" + std::to_string(target)}),
                                 scratch / "put.log");
            if (i == victim) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                host.process().signal(SIGKILL);
            }
            const auto status = put->wait_exit(30s);
            ASSERT_TRUE(status) << "zem hangs after its host died";
            Expected &e = expected[static_cast<size_t>(target)];
            if (*status == 0) {
                e.done = version;
                e.since.clear();
                ++done;
            } else {
                e.since.push_back(version);
            }
        }
        host.process().wait_exit(10s);
        ++rounds;

        for (int t = 0; t < kTargets; ++t) {
            SCOPED_TRACE("t" + std::to_string(t) + " after round " + std::to_string(rounds));
            const std::string now = read_file(net / ("t" + std::to_string(t)));
            const Expected &e = expected[static_cast<size_t>(t)];
            bool allowed = now == (e.done < 0 ? original : versions[static_cast<size_t>(e.done)]);
            for (const int v : e.since) allowed = allowed || now == versions[static_cast<size_t>(v)];
            ASSERT_TRUE(allowed) << "a file of " << now.size() << " bytes that no finished store left";
            // What the host holds now is the base of the next round.
            for (int v = 0; v < kVersions; ++v)
                if (now == versions[static_cast<size_t>(v)]) expected[static_cast<size_t>(t)] = Expected{v, {}};
            if (now == original) expected[static_cast<size_t>(t)] = Expected{-1, {}};
        }
    }
    // The kill must have fallen inside stores, and stores must have ended:
    // otherwise the test showed nothing.
    EXPECT_GT(done, 0);
    EXPECT_LT(done, total);
    std::printf("crash test: %d stores in %d rounds, %d reported done\n", total, rounds, done);
}

} // namespace
} // namespace zem::integration
