// Temporary files whose writer is gone (a process killed mid-extraction)
// are removed by the next extraction that writes into their directory;
// a temporary another extraction is writing right now, and every name that
// is not exactly a temporary's, are left.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvel.h"
#include "corvel_io.h"
#include "foldex.h"
#include "foldex_test_support.h"

namespace {

using foldex_test::build_archive;
using foldex_test::Member;
using foldex_test::pattern;
using foldex_test::read_file;
using foldex_test::ScratchDir;
using foldex_test::write_file;
using foldex_test::write_stream;
using M = Member;

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The names in `directory` that hold ".zem-tree-".
std::vector<std::string> temporaries_in(const std::string &directory) {
    std::vector<std::string> found;
    for (const auto &[name, node] : foldex_test::snapshot(directory)) {
        if (name.find(".zem-tree-") != std::string::npos && name.find('/') == std::string::npos)
            found.push_back(name);
    }
    return found;
}

// A file held with an exclusive flock for as long as it lives, as a
// writer holds its temporary.
class LockedFile {
public:
    explicit LockedFile(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path << ": " << std::strerror(errno);
    }
    ~LockedFile() { close(fd_); }
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

private:
    int fd_;
};

class DeadTemporaries : public ::testing::Test {
protected:
    void TearDown() override {
        corvel_clear_faults();
        foldex_clear_faults();
    }
};

// What lies in "dest/sub" before a store writes "sub/new" there, and
// whether the store removes it.
struct Leftover {
    const char *name;
    char kind;  // 'f' file, 'l' file held locked, 'd' directory, 's' symlink, 'h' second name of "sub/keep"
    bool removed;
};

TEST_F(DeadTemporaries, OnlyUnlockedFilesOfExactlyATemporarysNameAreRemoved) {
    const std::vector<Leftover> leftovers = {
        {".a.zem-tree-Ab3dE9", 'f', true},
        {".zem-tree-Q0q9Zz", 'f', true},
        {".a long name.txt.zem-tree-zzzzzz", 'f', true},
        {".b.zem-tree-LiveAA", 'l', false},
        {".a.zem-tree-Ab3dE", 'f', false},
        {".a.zem-tree-Ab3dE99", 'f', false},
        {".a.zem-tree-Ab-dE9", 'f', false},
        {"a.zem-tree-Ab3dE9", 'f', false},
        {".a.zem-tree-Ab3dE9.txt", 'f', false},
        {".hidden", 'f', false},
        {".d.zem-tree-Dir123", 'd', false},
        {".s.zem-tree-Link12", 's', false},
        {".h.zem-tree-Hard12", 'h', false},
    };
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    const std::string sub = dest + "/sub";
    write_file(sub + "/keep", "kept");
    // A directory the store writes nothing into is not looked at.
    write_file(dest + "/other/.a.zem-tree-Ab3dE9", "dead but elsewhere");
    std::vector<std::unique_ptr<LockedFile>> locks;
    for (const Leftover &l : leftovers) {
        const std::string path = sub + "/" + l.name;
        if (l.kind == 'f' || l.kind == 'l')
            write_file(path, "left by a writer");
        if (l.kind == 'l')
            locks.push_back(std::make_unique<LockedFile>(path));
        if (l.kind == 'd') {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else if (l.kind == 's') {
            ASSERT_EQ(symlink("keep", path.c_str()), 0);
        } else if (l.kind == 'h') {
            ASSERT_EQ(link((sub + "/keep").c_str(), path.c_str()), 0);
        }
    }

    const auto stored = write_stream(dest, build_archive({{M::file, "sub/new", "new"}}), 7168);

    ASSERT_EQ(stored.finish, 0) << stored.error;
    EXPECT_EQ(read_file(sub + "/new"), "new");
    EXPECT_EQ(read_file(sub + "/keep"), "kept");
    EXPECT_TRUE(exists(dest + "/other/.a.zem-tree-Ab3dE9"));
    for (const Leftover &l : leftovers)
        EXPECT_EQ(exists(sub + "/" + l.name), !l.removed) << l.name;
}

// The destination itself is swept like any directory the store wrote into,
// and so is one the store only made a file in through a new parent.
TEST_F(DeadTemporaries, DestinationAndNestedDirectoriesAreSwept) {
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    write_file(dest + "/.top.zem-tree-aaaaaa", "dead");
    write_file(dest + "/x/y/.f.zem-tree-bbbbbb", "dead");

    const auto stored = write_stream(dest, build_archive({{M::file, "top", "t"}, {M::file, "x/y/f", "f"}}), 7168);

    ASSERT_EQ(stored.finish, 0) << stored.error;
    EXPECT_EQ(temporaries_in(dest), std::vector<std::string>{});
    EXPECT_EQ(temporaries_in(dest + "/x/y"), std::vector<std::string>{});
    EXPECT_EQ(read_file(dest + "/x/y/f"), "f");
}

// A tree may carry a name of a temporary's form as its own entry: the
// extraction that writes it keeps it. Such names belong to the extraction,
// so a later store into that directory takes the file for dead.
TEST_F(DeadTemporaries, AnEntryOfATemporarysNameOutlivesItsOwnExtraction) {
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    const auto stored = write_stream(
        dest, build_archive({{M::file, ".u.zem-tree-User01", "the user's"}, {M::file, "u", "u"}}), 7168);
    ASSERT_EQ(stored.finish, 0) << stored.error;
    EXPECT_EQ(read_file(dest + "/.u.zem-tree-User01"), "the user's");

    const auto later = write_stream(dest, build_archive({{M::file, "u", "again"}}), 7168);
    ASSERT_EQ(later.finish, 0) << later.error;
    EXPECT_FALSE(exists(dest + "/.u.zem-tree-User01"));
}

// Two extractions into one directory: the one that completes leaves the
// other's temporary, which is locked while it is written, and the other
// completes whole afterwards.
TEST_F(DeadTemporaries, AnotherExtractionsLiveTemporaryIsLeft) {
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    const std::string big = pattern(2 * 1024 * 1024, 5);
    const std::string stream = build_archive({{M::file, "big", big}});
    const size_t half = stream.find(big.substr(0, 4096)) + big.size() / 2;

    wgz_dir slow = wgzDirOpen(dest.c_str(), "w", 65536, 0, 0, nullptr);
    ASSERT_NE(slow, 0u) << wgzDirError(0);
    ASSERT_EQ(wgzDirWrite(slow, stream.data(), static_cast<int>(half), nullptr), static_cast<int>(half));
    // The worker writes the data it was given under the temporary name;
    // wait until some of it is on disk.
    std::vector<std::string> live;
    for (int i = 0; i < 2000 && live.empty(); ++i) {
        live = temporaries_in(dest);
        if (live.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(live.size(), 1u);
    const std::string temporary = dest + "/" + live[0];
    {
        const int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        close(fd);
    }

    const auto other = write_stream(dest, build_archive({{M::file, "small", "small"}}), 7168);
    ASSERT_EQ(other.finish, 0) << other.error;
    EXPECT_TRUE(exists(temporary));

    const int rest = static_cast<int>(stream.size() - half);
    EXPECT_EQ(wgzDirWrite(slow, stream.data() + half, rest, nullptr), rest);
    EXPECT_EQ(wgzDirClose(slow), 0);
    EXPECT_EQ(read_file(dest + "/big"), big);
    EXPECT_EQ(read_file(dest + "/small"), "small");
    EXPECT_EQ(temporaries_in(dest), std::vector<std::string>{});
}

// The sweep is housekeeping: a call of it that fails leaves the temporary
// and never fails the store.
TEST_F(DeadTemporaries, AFailingSweepLeavesTheFileAndTheStoreSucceeds) {
    for (const int call : {CORVEL_CALL_FDOPENDIR, CORVEL_CALL_FLOCK, CORVEL_CALL_UNLINKAT}) {
        SCOPED_TRACE(corvel_call_name(call));
        ScratchDir scratch;
        const std::string dest = scratch / "dest";
        write_file(dest + "/.f.zem-tree-cccccc", "dead");
        const std::string archive = build_archive({{M::file, "f", "f"}});
        corvel_fail_call(call, 1, 1000, EIO);
        const auto stored = write_stream(dest, archive, 7168);
        corvel_clear_faults();
        ASSERT_EQ(stored.finish, 0) << stored.error;
        EXPECT_EQ(read_file(dest + "/f"), "f");
        EXPECT_TRUE(exists(dest + "/.f.zem-tree-cccccc"));
    }
}

}  // namespace
