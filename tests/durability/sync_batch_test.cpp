// Which syncs a batch takes: one sync of the file system only when every
// file lies on one that it serves and little else waits to be written
// there, else each file's own; and a failed sync of the file system never
// passes for success, each file's own sync then tells which one failed.
#include "zem/sync_batch.h"

#include "scratch_dir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zem {
namespace {

using test_support::ScratchDir;

// Records the calls and fails those it was told to; the rest go to the
// system.
class RecordedCalls : public SyncCalls {
public:
    std::uint64_t dirty = 0;
    int file_system_error = 0;
    std::set<int> failing_files;

    int sync_file(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        synced_files.push_back(fd);
        return failing_files.count(fd) != 0 ? EIO : SyncCalls::sync_file(fd);
    }
    int sync_file_system(int fd) override {
        ++file_system_syncs;
        return file_system_error != 0 ? file_system_error : SyncCalls::sync_file_system(fd);
    }
    std::uint64_t system_dirty() override { return dirty; }

    std::atomic<int> file_system_syncs{0};
    std::vector<int> synced_files;

private:
    std::mutex mutex_;
};

class Files {
public:
    Files(const ScratchDir &dir, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string path = (dir / ("f" + std::to_string(i))).string();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            EXPECT_GE(fd, 0) << path;
            EXPECT_EQ(::write(fd, "data", 4), 4);
            fds.push_back(fd);
        }
    }
    ~Files() {
        for (const int fd : fds) ::close(fd);
    }
    Files(const Files &) = delete;
    Files &operator=(const Files &) = delete;
    std::vector<int> fds;
};

// The kind of file system that holds `path`.
unsigned long file_system_kind(const std::string &path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 ? static_cast<unsigned long>(fs.f_type) : 0;
}

struct PathCase {
    const char *what;
    std::uint64_t dirty;      // besides the batch's own
    int file_system_error;    // of the one sync of the file system
    int failing_file;         // index of a file whose own sync fails, or -1
    bool takes_file_system;   // the one sync of the file system is tried
    bool syncs_each;          // then each file is synced on its own
};

void PrintTo(const PathCase &c, std::ostream *out) { *out << c.what; }

class SyncPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SyncPath, TakesTheSyncsThatServeAndChargesAFailureToItsFile) {
    const PathCase &c = GetParam();
    ScratchDir dir;
    // The machines that run the tests keep their scratch directories on ext4.
    if (file_system_kind(dir.path()) != EXT4_SUPER_MAGIC) GTEST_SKIP() << "the scratch directory is not on ext4";
    Files files(dir, 10);
    RecordedCalls calls;
    calls.dirty = 10 * 4096 + c.dirty;
    calls.file_system_error = c.file_system_error;
    if (c.failing_file >= 0) calls.failing_files.insert(files.fds[c.failing_file]);
    SyncBatch batch;
    for (const int fd : files.fds) batch.add(fd, 4);

    const std::vector<int> errors = batch.sync(calls);

    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(calls.file_system_syncs, c.takes_file_system ? 1 : 0);
    EXPECT_EQ(calls.synced_files.size(), c.syncs_each ? files.fds.size() : 0u);
    ASSERT_EQ(errors.size(), files.fds.size());
    for (int i = 0; i < static_cast<int>(errors.size()); ++i)
        EXPECT_EQ(errors[i], c.syncs_each && i == c.failing_file ? EIO : 0) << "file " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncPath,
    ::testing::Values(PathCase{"little_else_dirty", 0, 0, -1, true, false},
                      PathCase{"just_under_the_limit", 16ull << 20, 0, -1, true, false},
                      PathCase{"much_else_dirty", (16ull << 20) + 1, 0, 3, false, true},
                      PathCase{"file_system_sync_fails_for_one_file", 0, EIO, 3, true, true},
                      PathCase{"file_system_sync_fails_for_another", 0, EIO, -1, true, true}),
    [](const ::testing::TestParamInfo<PathCase> &param_info) { return param_info.param.what; });

// tmpfs writes nothing back, so its one sync never waits for what others
// have dirty: it serves whatever else is.
TEST(SyncBatch, OnTmpfsOneSyncServesWhateverElseIsDirty) {
    if (file_system_kind("/dev/shm") != TMPFS_MAGIC) GTEST_SKIP() << "/dev/shm is not a tmpfs";
    const std::string dir = "/dev/shm/zem-sync-batch-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        const std::string path = dir + "/f" + std::to_string(i);
        fds.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_GE(fds.back(), 0) << path;
        ::unlink(path.c_str());
    }
    ::rmdir(dir.c_str());
    RecordedCalls calls;
    calls.dirty = UINT64_MAX;
    SyncBatch batch;
    for (const int fd : fds) batch.add(fd, 4);

    const std::vector<int> errors = batch.sync(calls);
    for (const int fd : fds) ::close(fd);

    EXPECT_EQ(calls.file_system_syncs, 1);
    EXPECT_TRUE(calls.synced_files.empty());
    EXPECT_EQ(errors, (std::vector<int>{0, 0, 0}));
}

// A file elsewhere than the others (here a pipe) makes each file sync on
// its own, and the pipe's sync failure is its own alone.
TEST(SyncBatch, AFileOfAnotherFileSystemMakesEachFileSyncAlone) {
    ScratchDir dir;
    Files files(dir, 3);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    RecordedCalls calls;
    SyncBatch batch;
    batch.add(files.fds[0], 4);
    batch.add(pipe_fds[1], 4);
    batch.add(files.fds[1], 4);
    batch.add(files.fds[2], 4);

    const std::vector<int> errors = batch.sync(calls);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    EXPECT_EQ(calls.file_system_syncs, 0);
    EXPECT_EQ(errors, (std::vector<int>{0, EINVAL, 0, 0}));
}

} // namespace
} // namespace zem
