// A put that is cut off leaves the host's file as it was and its part for
// `zem put --resume`, which sends only the rest once the part proves to be
// a true start of the file; the mode of a stored file follows its source.
// A tree put that is cut off leaves the files the host completed, and
// `zem put -r --resume` sends only the files the host lacks or holds
// otherwise.
#include "integration_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>

namespace zem::integration {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

mode_t mode_of(const fs::path &path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(PutResume, AnInterruptedPutIsContinuedAndTheOldFileStaysUntilThen) {
    HostSettings settings;
    settings.buffer_size = 1024;
    Deployment d(Transport::tcp, settings);
    ASSERT_TRUE(d.ready());
    const fs::path local = d / "local";
    fs::create_directories(local);
    fs::create_directories(d.net());
    write_pattern_file(local / "big", 24 * kMiB, 71);
    write_file(d.net() / "big", "the version before");

    // A window of one chunk keeps the put going long enough to cut it.
    auto put = start_zem(d.zem({"--window", "1", "put", (local / "big").string(), "big"}), d / "put.log");
    ASSERT_TRUE(wait_until([&] { return size_of(d.net() / ".big.zem-part") > 1024 * 1024; }, 30s)) << put->output();
    put->signal(SIGINT);
    const auto status = put->wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 130) << put->output();
    EXPECT_NE(put->output().find("zem put --resume"), std::string::npos) << put->output();
    EXPECT_EQ(read_file(d.net() / "big"), "the version before");
    // The host holds the part locked until it has ended the cut-off store
    // and written the chunks that reached it.
    ASSERT_TRUE(wait_until(
        [&] {
            const int fd = ::open((d.net() / ".big.zem-part").c_str(), O_RDONLY | O_CLOEXEC);
            const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0) ::close(fd);
            return free;
        },
        10s));
    const long long kept = size_of(d.net() / ".big.zem-part");
    ASSERT_GT(kept, 0);

    const auto resumed = run_zem(d.zem({"--json", "put", "--resume", (local / "big").string(), "big"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(compare_files(local / "big", d.net() / "big"), "");
    EXPECT_FALSE(fs::exists(d.net() / ".big.zem-part"));
    // Only what the part lacked was sent.
    EXPECT_NE(resumed.out.find("\"bytes\":" + std::to_string(24 * kMiB - static_cast<std::uint64_t>(kept))),
              std::string::npos)
        << resumed.out;
}

TEST(PutResume, APartThatIsNotAStartOfTheFileIsNotContinued) {
    Deployment d(Transport::tcp);
    ASSERT_TRUE(d.ready());
    const fs::path local = d / "local";
    fs::create_directories(local);
    fs::create_directories(d.net());
    write_pattern_file(local / "f", 300000, 72);
    // A part of another file, as an unrelated interrupted put left it.
    write_file(d.net() / ".f.zem-part", "123456");
    const auto resumed = run_zem(d.zem({"put", "--resume", (local / "f").string(), "f"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("starting again"), std::string::npos) << resumed.err;
    EXPECT_EQ(compare_files(local / "f", d.net() / "f"), "");
}

TEST(PutResume, AStoredFileIsNeverWiderThanItsSource) {
    Deployment d(Transport::tcp);
    ASSERT_TRUE(d.ready());
    const fs::path local = d / "local";
    fs::create_directories(local);
    fs::create_directories(d.net());
    write_file(local / "notes.txt", "private");
    ::chmod((local / "notes.txt").c_str(), 0600);
    write_file(local / "tool", "#!/bin/sh\n");
    ::chmod((local / "tool").c_str(), 0755);
    for (const char *name : {"notes.txt", "tool"})
        ASSERT_EQ(run_zem(d.zem({"put", (local / name).string(), name})).status, 0);
    EXPECT_EQ(mode_of(d.net() / "notes.txt"), 0600u);
    EXPECT_EQ(mode_of(d.net() / "tool") & 0100, 0100u) << "the x bit travels";

    // A replaced file keeps its own mode; -p gives it the source's, and its time.
    ::chmod((d.net() / "notes.txt").c_str(), 0640);
    ASSERT_EQ(run_zem(d.zem({"put", (local / "notes.txt").string(), "notes.txt"})).status, 0);
    EXPECT_EQ(mode_of(d.net() / "notes.txt"), 0640u);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 250}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (local / "notes.txt").c_str(), times, 0), 0);
    ASSERT_EQ(run_zem(d.zem({"put", "-p", (local / "notes.txt").string(), "notes.txt"})).status, 0);
    EXPECT_EQ(mode_of(d.net() / "notes.txt"), 0600u);
    struct stat status {};
    ASSERT_EQ(::stat((d.net() / "notes.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 250);
}

TEST(PutResume, ARetrievedFileTakesItsSourcesModeBothWays) {
    Deployment d(Transport::tcp);
    ASSERT_TRUE(d.ready());
    const fs::path local = d / "local";
    fs::create_directories(local);
    fs::create_directories(d.net());
    write_file(d.net() / "secret", "private");
    ::chmod((d.net() / "secret").c_str(), 0600);
    write_file(d.net() / "tool", "#!/bin/sh\n");
    ::chmod((d.net() / "tool").c_str(), 0755);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1100000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d.net() / "tool").c_str(), times, 0), 0);
    ASSERT_EQ(run_zem(d.zem({"get", "secret", "tool", local.string() + "/"})).status, 0);
    EXPECT_EQ(mode_of(local / "secret"), 0600u);
    EXPECT_EQ(mode_of(local / "tool") & 0100, 0100u);
    // A replaced local file keeps its mode; -p takes the source's and its time.
    ::chmod((local / "tool").c_str(), 0700);
    ASSERT_EQ(run_zem(d.zem({"get", "tool", (local / "tool").string()})).status, 0);
    EXPECT_EQ(mode_of(local / "tool"), 0700u);
    ASSERT_EQ(run_zem(d.zem({"get", "-p", "tool", (local / "tool").string()})).status, 0);
    EXPECT_EQ(mode_of(local / "tool"), 0755u);
    struct stat status {};
    ASSERT_EQ(::stat((local / "tool").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
}

ino_t inode_of(const fs::path &path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// A copy of a file with its mode and time, as a host's copy of it would be.
void copy_exactly(const fs::path &from, const fs::path &to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    struct stat status {};
    ASSERT_EQ(::stat(from.c_str(), &status), 0) << from;
    ASSERT_EQ(::chmod(to.c_str(), status.st_mode & 07777), 0) << to;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0) << to;
}

// What a tree holds, by relative path: each entry's kind, permission bits,
// time to the second (what a tree stream carries of it) and content, so
// that two trees compare equal only when a tree put would make one of the
// other.
std::map<std::string, std::string> tree_state(const fs::path &root) {
    std::map<std::string, std::string> state;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0) << entry.path();
        const std::string name = entry.path().lexically_relative(root).string();
        char attributes[64];
        std::snprintf(attributes, sizeof attributes, " %04o %lld", static_cast<unsigned>(status.st_mode & 07777),
                      static_cast<long long>(status.st_mtim.tv_sec));
        if (S_ISLNK(status.st_mode)) state[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (S_ISDIR(status.st_mode)) state[name] = std::string("folder") + attributes;
        else
            state[name] = "file" + std::string(attributes) + " " + std::to_string(status.st_size) + " bytes, hash " +
                          std::to_string(std::hash<std::string>{}(read_file(entry.path())));
    }
    return state;
}

std::string differences(const std::map<std::string, std::string> &expected,
                        const std::map<std::string, std::string> &actual) {
    std::string text;
    for (const auto &[name, what] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) text += "missing " + name + "\n";
        else if (found->second != what) text += name + ": " + found->second + " instead of " + what + "\n";
    }
    for (const auto &[name, what] : actual)
        if (!expected.count(name)) text += "unexpected " + name + ": " + what + "\n";
    return text;
}

TEST(TreePutResume, AnInterruptedTreePutSaysHowToGoOnAndResumeSendsOnlyWhatIsMissing) {
    HostSettings settings;
    settings.buffer_size = 1024;
    Deployment d(Transport::tcp, settings);
    ASSERT_TRUE(d.ready());
    const fs::path tree = d / "local" / "tree";
    fs::create_directories(d.net());
    // More small files than fill one batch of the extraction, which then
    // takes their names, ahead of a large one that keeps the put going.
    fs::create_directories(tree / "a");
    for (int i = 0; i < 80; ++i) write_pattern_file(tree / "a" / ("f" + std::to_string(100 + i)), 100 + i, i);
    write_file(tree / "b" / "x", "after the batch");
    write_pattern_file(tree / "z.big", 24 * kMiB, 73);

    auto put = start_zem(d.zem({"--window", "1", "put", "-r", tree.string(), "dest"}), d / "put.log");
    ASSERT_TRUE(wait_until([&] { return fs::exists(d.net() / "dest" / "a" / "f100"); }, 30s)) << put->output();
    put->signal(SIGINT);
    const auto status = put->wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 130) << put->output();
    EXPECT_NE(put->output().find("`zem put -r --resume` continues it"), std::string::npos) << put->output();
    ASSERT_FALSE(fs::exists(d.net() / "dest" / "z.big"));
    const ino_t kept = inode_of(d.net() / "dest" / "a" / "f100");

    // The same command with --resume: the folder the put made is the tree.
    const auto resumed = run_zem(d.zem({"--json", "put", "-r", "--resume", tree.string(), "dest"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find(" of 82 files already on the host were skipped"), std::string::npos) << resumed.err;
    EXPECT_EQ(differences(tree_state(tree), tree_state(d.net() / "dest")), "");
    EXPECT_EQ(inode_of(d.net() / "dest" / "a" / "f100"), kept) << "a completed file was sent again";
}

TEST(TreePutResume, OnlyFilesThatDifferFromTheHostsCopiesAreSent) {
    Deployment d(Transport::tcp);
    ASSERT_TRUE(d.ready());
    const fs::path tree = d / "local" / "tree";
    const fs::path dest = d.net() / "dest";
    fs::create_directories(d.net());
    for (const char *name : {"keep1.txt", "sub/keep2.txt", "sub/deeper/keep3.txt", "changed_here.txt",
                             "gone_here.txt", "mode_here.sh", "same_size_there.txt", "gone_there.txt",
                             "linked_there.txt", "via/v1.txt", "via/v2.txt"})
        write_file(tree / name, std::string("the first ") + name);
    write_pattern_file(tree / "big.bin", 3 * kMiB + 5, 74);
    fs::create_directories(tree / "empty");
    fs::create_symlink("keep1.txt", tree / "link");
    ASSERT_EQ(::chmod((tree / "mode_here.sh").c_str(), 0644), 0);
    ASSERT_EQ(run_zem(d.zem({"put", "-r", tree.string(), "dest"})).status, 0);
    ASSERT_EQ(differences(tree_state(tree), tree_state(dest)), "");

    // Here: a file changed, one removed, one added, one given another mode.
    write_file(tree / "changed_here.txt", "changed, and longer than before");
    fs::remove(tree / "gone_here.txt");
    write_file(tree / "new_here.txt", "new");
    ASSERT_EQ(::chmod((tree / "mode_here.sh").c_str(), 0755), 0);
    // There: other bytes of the same size and time, a file removed, one
    // added, and links to equal copies in place of a file and of a folder,
    // which the tree store replaces and so must not count as the files.
    struct stat before {};
    ASSERT_EQ(::stat((dest / "same_size_there.txt").c_str(), &before), 0);
    std::string other = read_file(dest / "same_size_there.txt");
    other[0] = 'T';
    write_file(dest / "same_size_there.txt", other);
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dest / "same_size_there.txt").c_str(), times, 0), 0);
    fs::remove(dest / "gone_there.txt");
    write_file(dest / "extra_there.txt", "only on the host");
    copy_exactly(dest / "linked_there.txt", d.net() / "copy.txt");
    fs::remove(dest / "linked_there.txt");
    fs::create_symlink("../copy.txt", dest / "linked_there.txt");
    for (const char *name : {"v1.txt", "v2.txt"}) copy_exactly(dest / "via" / name, d.net() / "via_copy" / name);
    fs::remove_all(dest / "via");
    fs::create_symlink("../via_copy", dest / "via");

    const std::map<std::string, std::string> there = tree_state(dest);
    std::map<std::string, ino_t> kept;
    for (const char *name : {"keep1.txt", "sub/keep2.txt", "sub/deeper/keep3.txt", "big.bin"})
        kept[name] = inode_of(dest / name);
    const ino_t rewritten = inode_of(dest / "same_size_there.txt");

    const auto resumed = run_zem(d.zem({"--json", "put", "-r", "--resume", tree.string(), "dest"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("4 of 12 files already on the host were skipped"), std::string::npos)
        << resumed.err;
    // The host's tree is the local one, with what a put never removes.
    std::map<std::string, std::string> expected = tree_state(tree);
    for (const char *name : {"gone_here.txt", "extra_there.txt"}) expected[name] = there.at(name);
    EXPECT_EQ(differences(expected, tree_state(dest)), "");
    for (const auto &[name, inode] : kept) EXPECT_EQ(inode_of(dest / name), inode) << name << " was sent again";
    EXPECT_NE(inode_of(dest / "same_size_there.txt"), rewritten);
    EXPECT_EQ(read_file(d.net() / "copy.txt"), "the first linked_there.txt") << "a link is replaced, never written through";

    // A second resume finds everything there.
    const auto again = run_zem(d.zem({"put", "-r", "--resume", tree.string(), "dest"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("12 of 12 files already on the host were skipped"), std::string::npos) << again.err;
}

TEST(TreePutResume, WithoutADigestNothingCanBeComparedAndEverythingIsSent) {
    Deployment d(Transport::tcp);
    ASSERT_TRUE(d.ready());
    const fs::path tree = d / "local" / "tree";
    fs::create_directories(d.net());
    write_file(tree / "a.txt", "a");
    ASSERT_EQ(run_zem(d.zem({"put", "-r", tree.string(), "dest"})).status, 0);
    const ino_t first = inode_of(d.net() / "dest" / "a.txt");
    const auto resumed = run_zem(d.zem({"--digest", "none", "put", "-r", "--resume", tree.string(), "dest"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("without a digest the files on the host cannot be compared: sending the whole tree"),
              std::string::npos)
        << resumed.err;
    EXPECT_NE(inode_of(d.net() / "dest" / "a.txt"), first);
}

} // namespace
} // namespace zem::integration
