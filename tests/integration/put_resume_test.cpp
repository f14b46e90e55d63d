// A put that is cut off leaves the host's file as it was and its part for
// `zem put --resume`, which sends only the rest once the part proves to be
// a true start of the file; the mode of a stored file follows its source.
#include "integration_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>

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

} // namespace
} // namespace zem::integration
