// The host killed (SIGKILL) at random moments of many stores, then started
// again on the same folder: no file under a final name is ever short, mixed
// or corrupt, and every store that zem reported as done is there whole
// (or replaced by a later store of the same name that reached the host).
// The same for stores of trees (zem put -r), whose files are each put in
// place whole, one after another.
#include "integration_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace zem::integration {
namespace {

// The host dies in one of every few stores.
constexpr int kStoresPerRound = 5;

// What may lie under a name now: the version the last store zem saw
// complete put there (or what the test began with), and every version
// stored there since, whose data may have reached the host before it died.
struct Expected {
    int done = -1; // -1: what the test began with
    std::vector<int> since;

    // A store of `version` ended with zem's exit status `status`.
    void stored(int version, int status)
    {
        if (status == 0) {
            done = version;
            since.clear();
        } else {
            since.push_back(version);
        }
    }
};

// The bytes of a version under a name (-1: what the test began with), or
// nullptr when that version has no file there.
using VersionBytes = std::function<const std::string *(int version)>;

// The version among those `expected` admits whose bytes `now` holds
// (nullptr: there is no file), or nullopt when it is none of them.
std::optional<int> admitted_version(const Expected &expected, const std::string *now, const VersionBytes &bytes)
{
    const auto holds = [&](int version) {
        const std::string *wanted = bytes(version);
        return wanted == nullptr ? now == nullptr : now != nullptr && *now == *wanted;
    };
    if (holds(expected.done)) return expected.done;
    for (const int version : expected.since)
        if (holds(version)) return version;
    return std::nullopt;
}

// A positive number from the environment variable `name`, else `fallback`.
int count_from_env(const char *name, int fallback)
{
    const char *value = std::getenv(name);
    const int count = value ? std::atoi(value) : 0;
    return count > 0 ? count : fallback;
}

// Which of a round's stores the host dies in, and how long into it.
struct Kill {
    int victim = 0;
    std::chrono::milliseconds delay{0};
};

// A random one of the next kStoresPerRound stores, at most `longest_ms` in.
Kill draw_kill(std::mt19937 &random, int longest_ms)
{
    Kill kill;
    kill.victim = std::uniform_int_distribution<int>(0, kStoresPerRound - 1)(random);
    kill.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, longest_ms)(random));
    return kill;
}

// A store of `version` to the name (or tree) `target`.
struct Store {
    int target = 0;
    int version = 0;
};

// How a store ended: zem's exit status, and how long it ran.
struct Ended {
    int status = -1;
    std::chrono::milliseconds took{0};
};

// One round: a host started on `net`, then the stores one after another,
// each by zem with the host's options, "--timeout 5" and `command(store)`;
// the host is SIGKILLed `kill.delay` into store `kill.victim` (when the
// round has that many) and waited for. `ended` receives how each store
// ended.
void run_round(const fs::path &workdir, const fs::path &net, const std::vector<Store> &stores, const Kill &kill,
               const std::function<std::vector<std::string>(const Store &)> &command, std::vector<Ended> &ended)
{
    ended.clear();
    HostSettings settings;
    settings.netdir = net;
    settings.buffer_size = 16384;
    Host host(workdir, settings);
    ASSERT_TRUE(host.started()) << host.output();
    const auto options = join(host.zem_options(), {"--timeout", "5"});
    for (std::size_t i = 0; i < stores.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto put = start_zem(join(options, command(stores[i])), workdir / "put.log");
        const bool victim = static_cast<int>(i) == kill.victim;
        if (victim) {
            std::this_thread::sleep_for(kill.delay);
            host.process().signal(SIGKILL);
        }
        const auto status = put->wait_exit(30s);
        ASSERT_TRUE(status) << "zem hangs after its host died";
        ended.push_back({*status, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)});
    }
    if (kill.victim < static_cast<int>(stores.size())) host.process().wait_exit(10s);
}

constexpr int kTargets = 6;
constexpr int kVersions = 5;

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
    const VersionBytes bytes = [&](int v) { return v < 0 ? &original : &versions[static_cast<size_t>(v)]; };

    std::mt19937 random(20261215);
    std::vector<Expected> expected(kTargets);
    // ZEM_CRASH_STORES runs more (or fewer) stores than the default.
    const int total = count_from_env("ZEM_CRASH_STORES", 200);
    int run = 0, rounds = 0, done = 0;
    while (run < total) {
        // The host dies a random moment into a random one of the next five
        // stores, which stores the largest version (40 to 80 ms here).
        const Kill kill = draw_kill(random, 60);
        std::vector<Store> stores;
        for (int i = 0; i < kStoresPerRound && run < total; ++i, ++run) {
            const int target = std::uniform_int_distribution<int>(0, kTargets - 1)(random);
            const int version =
                i == kill.victim ? kVersions - 1 : std::uniform_int_distribution<int>(0, kVersions - 2)(random);
            stores.push_back({target, version});
        }
        std::vector<Ended> ended;
        ASSERT_NO_FATAL_FAILURE(run_round(
            scratch.path(), net, stores, kill,
            [&](const Store &s) {
                return std::vector<std::string>{"put", (local / ("v" + std::to_string(s.version))).string(),
                                                "t" + std::to_string(s.target)};
            },
            ended));
        for (std::size_t i = 0; i < stores.size(); ++i) {
            expected[static_cast<size_t>(stores[i].target)].stored(stores[i].version, ended[i].status);
            done += ended[i].status == 0;
        }
        ++rounds;

        for (int t = 0; t < kTargets; ++t) {
            SCOPED_TRACE("t" + std::to_string(t) + " after round " + std::to_string(rounds));
            const std::string now = read_file(net / ("t" + std::to_string(t)));
            Expected &e = expected[static_cast<size_t>(t)];
            const std::optional<int> version = admitted_version(e, &now, bytes);
            ASSERT_TRUE(version) << "a file of " << now.size() << " bytes that no finished store left";
            // What the host holds now is the base of the next round.
            e = Expected{*version, {}};
        }
    }
    // The kill must have fallen inside stores, and stores must have ended:
    // otherwise the test showed nothing.
    EXPECT_GT(done, 0);
    EXPECT_LT(done, total);
    std::printf("crash test: %d stores in %d rounds, %d reported done\n", total, rounds, done);
}

// Stores of trees: every version has the same files (in nested folders),
// each with bytes of its own in each version and a size that differs from
// version to version. More than a batch of files (64), so that a store can
// be cut between two batches, and a few files of megabytes, so that it can
// be cut inside one.
constexpr int kTrees = 3;
constexpr int kTreeVersions = 4;
constexpr int kTreeFiles = 72;

// A version of the tree: the bytes of each file, by relative path.
using TreeVersion = std::map<std::string, std::string>;

TreeVersion make_tree_version(const fs::path &root, int version)
{
    const char *const folders[] = {"", "a", "a/b", "a/b/c d", "e", "e/f"};
    TreeVersion files;
    for (int i = 0; i < kTreeFiles; ++i) {
        const std::string folder = folders[i % 6];
        const std::string name = (folder.empty() ? "" : folder + "/") + "f" + std::to_string(i) + ".bin";
        const std::uint64_t r = test_support::splitmix64(static_cast<std::uint64_t>(i));
        // 1 byte to 40 KB; one file in nine of 1.5 to 3 MB, in the first
        // folder sent ("a/b/c d") and among the last files (f30 to f66),
        // which are a batch of their own.
        std::size_t size = 1 + r % 40000 + 777 * static_cast<std::size_t>(version);
        if (i % 9 == 3) size = 1500000 + r % 1500000 + 77777 * static_cast<std::size_t>(version);
        std::string bytes = test_support::pattern(size, 1000 * static_cast<std::uint64_t>(version + 1) + i);
        write_file(root / name, bytes);
        files.emplace(name, std::move(bytes));
    }
    return files;
}

// The folders of a tree's files, by relative path.
std::set<std::string> folders_of(const TreeVersion &files)
{
    std::set<std::string> folders;
    for (const auto &entry : files)
        for (fs::path folder = fs::path(entry.first).parent_path(); !folder.empty(); folder = folder.parent_path())
            folders.insert(folder.string());
    return folders;
}

// The name the host writes a file under until it is whole:
// ".NAME.zem-tree-XXXXXX".
bool is_temporary_of(const std::string &name, const std::string &leaf)
{
    const std::string prefix = "." + leaf + ".zem-tree-";
    return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Fails the test when `root` holds a name that is none of the tree's files
// and folders nor a temporary file of one of its files; adds the paths of
// the temporary files to `temporaries`.
void check_names(const fs::path &root, const TreeVersion &files, const std::set<std::string> &folders,
                 std::set<fs::path> &temporaries)
{
    std::error_code ec;
    if (!fs::exists(root, ec)) return;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path relative = fs::relative(it->path(), root);
        const std::string name = relative.filename().string();
        const std::string folder = relative.parent_path().string();
        if (it->is_directory() && !it->is_symlink()) {
            EXPECT_TRUE(folders.contains(relative.string())) << relative << ": a folder no version has";
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink() && files.contains(relative.string())) continue;
        // A file still being written, under its hidden name in its folder.
        const auto temporary_of = [&](const auto &file) {
            const fs::path path(file.first);
            return path.parent_path().string() == folder && is_temporary_of(name, path.filename().string());
        };
        if (it->is_regular_file() && !it->is_symlink() && std::any_of(files.begin(), files.end(), temporary_of)) {
            temporaries.insert(it->path());
            continue;
        }
        ADD_FAILURE() << relative << ": a name under the tree that is none of its files";
    }
    ASSERT_FALSE(ec) << root << ": " << ec.message();
}

TEST(Crash, HostKilledDuringTreeStoresNeverLeavesAShortOrMixedFile)
{
    ScratchDir scratch;
    const fs::path local = scratch / "local";
    const fs::path net = scratch / "net";
    fs::create_directories(net);
    std::vector<TreeVersion> versions;
    for (int v = 0; v < kTreeVersions; ++v)
        versions.push_back(make_tree_version(local / ("v" + std::to_string(v)) / "tree", v));
    const std::set<std::string> folders = folders_of(versions[0]);
    // The trees go to net/rT/tree; there is none before the first store.
    const auto tree_of = [&](int target) { return net / ("r" + std::to_string(target)) / "tree"; };

    std::mt19937 random(20261216);
    // What may lie under each file's name, in each tree.
    std::vector<std::map<std::string, Expected>> expected(kTrees);
    for (auto &tree : expected)
        for (const auto &file : versions[0]) tree[file.first] = Expected{};
    // ZEM_CRASH_TREES runs more (or fewer) stores than the default.
    const int total = count_from_env("ZEM_CRASH_TREES", 180);
    int run = 0, rounds = 0, done = 0, cut_between_files = 0;
    std::set<fs::path> temporaries;
    // The host dies up to as long into a store as the last whole store took
    // (at first a guess), so that the kill falls in every part of one: its
    // files, between its batches, its renames, its last syncs.
    int store_ms = 200;
    const auto put_tree = [&](const Store &s) {
        return std::vector<std::string>{"put", "-r", (local / ("v" + std::to_string(s.version)) / "tree").string(),
                                        "r" + std::to_string(s.target) + "/"};
    };
    while (run < total) {
        const Kill kill = draw_kill(random, store_ms);
        std::vector<Store> stores;
        for (int i = 0; i < kStoresPerRound && run < total; ++i, ++run)
            stores.push_back({std::uniform_int_distribution<int>(0, kTrees - 1)(random),
                              std::uniform_int_distribution<int>(0, kTreeVersions - 1)(random)});
        std::vector<Ended> ended;
        ASSERT_NO_FATAL_FAILURE(run_round(scratch.path(), net, stores, kill, put_tree, ended));
        for (std::size_t i = 0; i < stores.size(); ++i) {
            for (auto &file : expected[static_cast<size_t>(stores[i].target)])
                file.second.stored(stores[i].version, ended[i].status);
            if (ended[i].status == 0) {
                ++done;
                if (static_cast<int>(i) != kill.victim) store_ms = static_cast<int>(ended[i].took.count());
            }
        }
        ++rounds;
        // The store the host died in, when it did not end first.
        const auto victim = static_cast<size_t>(kill.victim);
        const Store *cut = victim < stores.size() && ended[victim].status != 0 ? &stores[victim] : nullptr;

        for (int t = 0; t < kTrees; ++t) {
            SCOPED_TRACE("r" + std::to_string(t) + " after round " + std::to_string(rounds));
            const fs::path root = tree_of(t);
            ASSERT_NO_FATAL_FAILURE(check_names(root, versions[0], folders, temporaries));
            int of_cut = 0; // files of the version the cut store stored
            for (auto &[name, e] : expected[static_cast<size_t>(t)]) {
                SCOPED_TRACE(name);
                std::optional<std::string> now;
                if (fs::exists(root / name)) now = read_file(root / name);
                const VersionBytes bytes = [&](int v) {
                    return v < 0 ? nullptr : &versions[static_cast<size_t>(v)].at(name);
                };
                const std::optional<int> version = admitted_version(e, now ? &*now : nullptr, bytes);
                // Right after a store zem reported done, only that store's
                // file may be there: the tree is whole.
                ASSERT_TRUE(version) << (now ? "a file of " + std::to_string(now->size()) + " bytes" : "no file")
                                     << (e.since.empty() && e.done >= 0 ? " in a tree zem reported done" : "")
                                     << " where version " << e.done << " or one of " << e.since.size()
                                     << " stores since may lie";
                // What the host holds now is the base of the next round.
                e = Expected{*version, {}};
                if (cut && cut->target == t) of_cut += *version == cut->version;
            }
            // The host died after some files of the store were in place
            // and before the others were.
            cut_between_files += of_cut > 0 && of_cut < kTreeFiles;
        }
    }
    // One more store into each tree on a host nobody kills: each removes
    // the temporaries the killed hosts left in the folders it writes into.
    std::vector<Store> last;
    for (int t = 0; t < kTrees; ++t) last.push_back({t, 0});
    std::vector<Ended> last_ended;
    ASSERT_NO_FATAL_FAILURE(run_round(scratch.path(), net, last, Kill{kStoresPerRound, {}}, put_tree, last_ended));
    for (int t = 0; t < kTrees; ++t) {
        SCOPED_TRACE("r" + std::to_string(t) + " after the last store");
        ASSERT_EQ(last_ended[static_cast<size_t>(t)].status, 0);
        std::set<fs::path> left;
        ASSERT_NO_FATAL_FAILURE(check_names(tree_of(t), versions[0], folders, left));
        EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, such as " << *left.begin();
    }
    // The kill must have fallen inside stores, and stores must have ended:
    // otherwise the test showed nothing.
    EXPECT_GT(done, 0);
    EXPECT_LT(done, total);
    std::printf("crash test: %d tree stores in %d rounds, %d reported done, %d cut between two files; "
                "%d temporary files left\n",
                total, rounds, done, cut_between_files, static_cast<int>(temporaries.size()));
}

} // namespace
} // namespace zem::integration
