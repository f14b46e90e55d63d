// Extraction over names that already exist: a file takes its name only
// once it is whole and synced, so a stream that is cut off, closed early or
// fails leaves every name as it was and no temporary file behind; whatever
// holds a name is replaced, never written through; and a directory stream
// reports success only after everything it wrote was synced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "foldex.h"
#include "foldex_test_support.h"

namespace {

using foldex_test::build_archive;
using foldex_test::Member;
using foldex_test::pattern;
using foldex_test::read_file;
using foldex_test::ScratchDir;
using foldex_test::snapshot;
using foldex_test::write_file;
using foldex_test::write_stream;
using M = Member;

// The names below root that look like the extraction's temporary files.
std::vector<std::string> temporary_files(const std::string &root) {
    std::vector<std::string> found;
    for (const auto &[name, node] : snapshot(root)) {
        if (name.find(".zem-tree-") != std::string::npos)
            found.push_back(name);
    }
    return found;
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Files bigger than `bytes` cannot be written while it lives: a write past
// the limit fails with EFBIG, as on a disk that is full.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_limit_);
        struct rlimit limit = old_limit_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0) << std::strerror(errno);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_limit_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit old_limit_ {};
    sighandler_t old_handler_;
};

// Every test leaves the sync switch disarmed, also when it fails.
class Extraction : public ::testing::Test {
protected:
    void TearDown() override { foldex_clear_faults(); }
};

// How a stream ends before its last file is whole.
enum class End { cut_then_finished, closed_unfinished, write_fails, sync_fails };

void PrintTo(End end, std::ostream *out) {
    const char *names[] = {"cut_then_finished", "closed_unfinished", "write_fails", "sync_fails"};
    *out << names[static_cast<int>(end)];
}

class InterruptedExtraction : public ::testing::TestWithParam<std::tuple<End, bool>> {
protected:
    void TearDown() override { foldex_clear_faults(); }
};

// "a" is new and put in place, as the link "a-link" to it needs, before
// "big" (3 MiB, replacing an older "big" of 2 MiB or taking a new name)
// fails; "b" is complete then and waits with "big" in a batch; "z" is never
// reached.
TEST_P(InterruptedExtraction, LeavesTheNameAsItWasAndNoTemporaryFile) {
    const auto [end, big_existed] = GetParam();
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    const std::string old_big = pattern(2 * 1024 * 1024 + 17, 1);
    write_file(dest + "/keep", "untouched");
    write_file(dest + "/b", "old b");
    if (big_existed)
        write_file(dest + "/big", old_big);
    const std::string new_a = pattern(10000, 3);
    const std::string new_big = pattern(3 * 1024 * 1024, 2);
    const std::string stream = build_archive({{M::file, "a", new_a},
                                              {M::hard_link, "a-link", "a"},
                                              {M::file, "b", "new b"},
                                              {M::file, "big", new_big},
                                              {M::file, "z", "z"}});
    // A MiB into the data of "big".
    const size_t cut = stream.find(new_big.substr(0, 4096)) + 1024 * 1024;
    ASSERT_LT(cut, stream.size());

    std::string error;
    int finish = 0;
    if (end == End::closed_unfinished) {
        // Destroyed while the worker is in the middle of "big".
        wgz_dir dir = wgzDirOpen(dest.c_str(), "w", 1000000, 0, 0, nullptr);
        ASSERT_NE(dir, 0u);
        ASSERT_EQ(wgzDirWrite(dir, stream.data(), static_cast<int>(cut), nullptr), static_cast<int>(cut));
        finish = wgzDirClose(dir);
    } else if (end == End::cut_then_finished) {
        const auto written = write_stream(dest, stream.substr(0, cut), 7168);
        finish = written.finish;
        error = written.error;
    } else if (end == End::write_fails) {
        const FileSizeLimit limit(1024 * 1024);
        const auto written = write_stream(dest, stream, 7168);
        finish = written.finish;
        error = written.error;
    } else {
        // The first sync is that of "a", the second that of "b", the third
        // that of "big".
        foldex_fail_sync(3, EIO);
        const auto written = write_stream(dest, stream, 7168);
        finish = written.finish;
        error = written.error;
    }

    EXPECT_EQ(finish, -1);
    if (end != End::closed_unfinished) {
        EXPECT_NE(error.find("\"big\""), std::string::npos) << error;
    }
    if (end == End::sync_fails) {
        EXPECT_NE(error.find("cannot sync the file: " + std::string(std::strerror(EIO))), std::string::npos) << error;
    }
    if (big_existed) {
        EXPECT_TRUE(read_file(dest + "/big") == old_big) << "the old big file changed";
    } else {
        EXPECT_FALSE(exists(dest + "/big"));
    }
    EXPECT_TRUE(read_file(dest + "/a") == new_a) << "a is not whole";
    EXPECT_TRUE(read_file(dest + "/a-link") == new_a) << "a-link is not whole";
    EXPECT_EQ(read_file(dest + "/b"), "old b");
    EXPECT_EQ(read_file(dest + "/keep"), "untouched");
    EXPECT_FALSE(exists(dest + "/z"));
    EXPECT_EQ(temporary_files(dest), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ends, InterruptedExtraction,
                         ::testing::Combine(::testing::Values(End::cut_then_finished, End::closed_unfinished,
                                                              End::write_fails, End::sync_fails),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<End, bool>> &param_info) {
                             return ::testing::PrintToString(std::get<0>(param_info.param)) +
                                    (std::get<1>(param_info.param) ? "_over_a_file" : "_new_name");
                         });

// What holds the name of a file of the stream before it comes. {outside}
// is a folder beside the destination with a file "secret" in it.
struct NameCase {
    const char *what;
    std::string name;
    std::function<void(const std::string &path, const std::string &outside)> plant;
    const char *failure;  // a part of the error, or null when the file replaces what is there
};

void PrintTo(const NameCase &c, std::ostream *out) { *out << c.what; }

class WhatHoldsTheName : public ::testing::TestWithParam<NameCase> {};

TEST_P(WhatHoldsTheName, IsReplacedByTheWholeFileAndNeverWrittenThrough) {
    const NameCase &c = GetParam();
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    const std::string outside = scratch / "outside";
    write_file(outside + "/secret", "keep me\n");
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    const std::string path = dest + "/" + c.name;
    c.plant(path, outside);
    const auto before = snapshot(dest);

    const auto written = write_stream(dest, build_archive({{M::file, c.name, "new data"}}), 7168);

    EXPECT_EQ(read_file(outside + "/secret"), "keep me\n");
    EXPECT_EQ(temporary_files(dest), std::vector<std::string>{});
    if (c.failure != nullptr) {
        EXPECT_EQ(written.finish, -1);
        EXPECT_NE(written.error.find(c.failure), std::string::npos) << written.error;
        EXPECT_EQ(foldex_test::compare(before, snapshot(dest)), "");
        return;
    }
    ASSERT_EQ(written.finish, 0) << written.error;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(read_file(path), "new data");
}

void plant_nothing(const std::string &, const std::string &) {}

INSTANTIATE_TEST_SUITE_P(
    Holders, WhatHoldsTheName,
    ::testing::Values(
        NameCase{"nothing", "f", plant_nothing, nullptr},
        NameCase{"an_older_file", "f", [](const std::string &path, const std::string &) { write_file(path, "old"); },
                 nullptr},
        // The temporary name of a name this long cannot have the name in it.
        NameCase{"an_older_file_of_the_longest_name", std::string(255, 'n'),
                 [](const std::string &path, const std::string &) { write_file(path, "old"); }, nullptr},
        NameCase{"a_symlink_to_a_file_outside", "f",
                 [](const std::string &path, const std::string &outside) {
                     ASSERT_EQ(symlink((outside + "/secret").c_str(), path.c_str()), 0);
                 },
                 nullptr},
        NameCase{"a_dangling_symlink", "f",
                 [](const std::string &path, const std::string &outside) {
                     ASSERT_EQ(symlink((outside + "/absent").c_str(), path.c_str()), 0);
                 },
                 nullptr},
        NameCase{"a_second_name_of_a_file_outside", "f",
                 [](const std::string &path, const std::string &outside) {
                     ASSERT_EQ(link((outside + "/secret").c_str(), path.c_str()), 0);
                 },
                 nullptr},
        NameCase{"an_empty_directory", "f",
                 [](const std::string &path, const std::string &) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
                 nullptr},
        NameCase{"a_directory_with_files", "f",
                 [](const std::string &path, const std::string &) { write_file(path + "/inner", "inner"); },
                 "a directory of that name is in the way"}),
    [](const ::testing::TestParamInfo<NameCase> &param_info) { return param_info.param.what; });

// A link that carries data gives the data to its target by replacing the
// target's name: the old data stays whole until the new data is.
TEST_F(Extraction, HardLinkWithDataReplacesItsTargetOnlyWhenTheDataIsWhole) {
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    write_file(dest + "/t", "old target");
    write_file(dest + "/h", "old link name");
    const std::string stream = build_archive({{M::file, "a", "first"}, {M::hard_link_with_data, "h", "t"}});
    const size_t data = stream.rfind("evil");
    ASSERT_NE(data, std::string::npos);

    const auto cut = write_stream(dest, stream.substr(0, data + 2), 100);
    EXPECT_EQ(cut.finish, -1);
    EXPECT_NE(cut.error.find("\"h\""), std::string::npos) << cut.error;
    EXPECT_EQ(read_file(dest + "/t"), "old target");
    EXPECT_EQ(read_file(dest + "/h"), "old link name");
    // "a" waited in the batch, which the cut removed.
    EXPECT_FALSE(exists(dest + "/a"));
    EXPECT_EQ(temporary_files(dest), std::vector<std::string>{});

    const auto whole = write_stream(dest, stream, 100);
    ASSERT_EQ(whole.finish, 0) << whole.error;
    struct stat target {}, linked {};
    ASSERT_EQ(lstat((dest + "/t").c_str(), &target), 0);
    ASSERT_EQ(lstat((dest + "/h").c_str(), &linked), 0);
    EXPECT_EQ(target.st_ino, linked.st_ino);
    EXPECT_EQ(target.st_nlink, 2u);
    EXPECT_EQ(read_file(dest + "/t"), "evil");
    EXPECT_EQ(read_file(dest + "/a"), "first");
    EXPECT_EQ(target.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(temporary_files(dest), std::vector<std::string>{});
}

// A link whose name already is a name of its target: the rename between
// the two does nothing, and no temporary name may stay behind.
TEST_F(Extraction, HardLinkOverANameOfTheSameFileLeavesNoTemporaryName) {
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    const std::string stream = build_archive({{M::file, "t", "shared"}, {M::hard_link, "h", "t"}});
    ASSERT_EQ(write_stream(dest, stream, 7168).finish, 0);

    const auto again = write_stream(dest, build_archive({{M::hard_link, "h", "t"}}), 7168);

    ASSERT_EQ(again.finish, 0) << again.error;
    struct stat target {}, linked {};
    ASSERT_EQ(lstat((dest + "/t").c_str(), &target), 0);
    ASSERT_EQ(lstat((dest + "/h").c_str(), &linked), 0);
    EXPECT_EQ(target.st_ino, linked.st_ino);
    EXPECT_EQ(target.st_nlink, 2u);
    EXPECT_EQ(temporary_files(dest), std::vector<std::string>{});
}

// An entry that depends on the name of a file waiting in a batch, on a
// fresh destination; the batch is put in place before it, so that the
// entry meets the file as if it had taken its name at once.
struct DependentCase {
    const char *what;
    std::vector<Member> members;
    std::function<void(const std::string &dest, const foldex_test::WriteResult &written)> check;
};

void PrintTo(const DependentCase &c, std::ostream *out) { *out << c.what; }

class DependentEntry : public ::testing::TestWithParam<DependentCase> {};

TEST_P(DependentEntry, MeetsTheWaitingFileUnderItsName) {
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    const auto written = write_stream(dest, build_archive(GetParam().members), 7168);
    GetParam().check(dest, written);
    EXPECT_EQ(temporary_files(dest), std::vector<std::string>{});
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

void expect_success(const foldex_test::WriteResult &written) {
    ASSERT_EQ(written.finish, 0) << written.error;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DependentEntry,
    ::testing::Values(
        DependentCase{"hard_link_to_a_waiting_file",
                      {{M::file, "before", "b"}, {M::file, "t", "data"}, {M::hard_link, "h", "t"},
                       {M::file, "after", "a"}},
                      [](const std::string &dest, const foldex_test::WriteResult &written) {
                          expect_success(written);
                          EXPECT_EQ(inode_of(dest + "/h"), inode_of(dest + "/t"));
                          EXPECT_EQ(read_file(dest + "/h"), "data");
                          EXPECT_EQ(read_file(dest + "/before"), "b");
                          EXPECT_EQ(read_file(dest + "/after"), "a");
                      }},
        // The target must have no other name: a waiting file has none yet.
        DependentCase{"hard_link_with_data_to_a_waiting_file",
                      {{M::file, "t", "old"}, {M::hard_link_with_data, "h", "t"}},
                      [](const std::string &dest, const foldex_test::WriteResult &written) {
                          expect_success(written);
                          EXPECT_EQ(inode_of(dest + "/h"), inode_of(dest + "/t"));
                          EXPECT_EQ(read_file(dest + "/t"), "evil");
                      }},
        DependentCase{"the_same_name_twice",
                      {{M::file, "x", "first"}, {M::file, "y", "y"}, {M::file, "x", "second"}},
                      [](const std::string &dest, const foldex_test::WriteResult &written) {
                          expect_success(written);
                          EXPECT_EQ(read_file(dest + "/x"), "second");
                          EXPECT_EQ(read_file(dest + "/y"), "y");
                      }},
        DependentCase{"a_symlink_of_a_waiting_name",
                      {{M::file, "x", "first"}, {M::symlink, "x", "elsewhere"}},
                      [](const std::string &dest, const foldex_test::WriteResult &written) {
                          expect_success(written);
                          char target[64] = {};
                          EXPECT_EQ(readlink((dest + "/x").c_str(), target, sizeof target - 1), 9);
                          EXPECT_STREQ(target, "elsewhere");
                      }},
        DependentCase{"a_directory_of_a_waiting_name",
                      {{M::file, "x", "first"}, {M::directory, "x", ""}},
                      [](const std::string &dest, const foldex_test::WriteResult &written) {
                          expect_success(written);
                          struct stat st {};
                          ASSERT_EQ(lstat((dest + "/x").c_str(), &st), 0);
                          EXPECT_TRUE(S_ISDIR(st.st_mode));
                      }},
        DependentCase{"a_file_below_a_waiting_name",
                      {{M::file, "x", "first"}, {M::file, "x/y", "y"}},
                      [](const std::string &dest, const foldex_test::WriteResult &written) {
                          EXPECT_EQ(written.finish, -1);
                          EXPECT_NE(written.error.find("\"x\" is not a directory"), std::string::npos)
                              << written.error;
                          EXPECT_EQ(read_file(dest + "/x"), "first");
                      }},
        DependentCase{"a_symlink_over_the_directory_of_a_waiting_file",
                      {{M::file, "d/f", "in d"}, {M::symlink, "d", "elsewhere"}},
                      [](const std::string &dest, const foldex_test::WriteResult &written) {
                          EXPECT_EQ(written.finish, -1);
                          EXPECT_NE(written.error.find("a directory of that name is in the way"), std::string::npos)
                              << written.error;
                          EXPECT_EQ(read_file(dest + "/d/f"), "in d");
                      }}),
    [](const ::testing::TestParamInfo<DependentCase> &param_info) { return param_info.param.what; });

// A batch holds at most 64 files: when a stream fails, the files of the
// batches put in place before stay whole, and those of the batch that
// waits leave neither their names nor their temporary files.
TEST_F(Extraction, AFailureRemovesTheWaitingBatchAndKeepsThoseBefore) {
    ScratchDir scratch;
    const std::string dest = scratch / "dest";
    std::vector<Member> members;
    for (int i = 0; i < 100; ++i)
        members.push_back({M::file, "f" + std::to_string(i), pattern(100 + i, i)});
    members.push_back({M::fifo, "refused", ""});
    const auto written = write_stream(dest, build_archive(members), 7168);

    EXPECT_EQ(written.finish, -1);
    EXPECT_NE(written.error.find("\"refused\""), std::string::npos) << written.error;
    for (int i = 0; i < 100; ++i) {
        const std::string path = dest + "/f" + std::to_string(i);
        if (i < 64) {
            EXPECT_TRUE(read_file(path) == pattern(100 + i, i)) << path << " is not whole";
        } else {
            EXPECT_FALSE(exists(path)) << path << " has its name";
        }
    }
    EXPECT_EQ(temporary_files(dest), std::vector<std::string>{});
}

// The ways a batch of files is synced: each file on its own, or one sync
// of the file system that holds them all.
const char *sync_path_name(int path) { return path == FOLDEX_SYNC_EACH_FILE ? "each_file" : "file_system"; }
const auto kSyncPaths = ::testing::Values(FOLDEX_SYNC_EACH_FILE, FOLDEX_SYNC_FILE_SYSTEM);

// Files in the destination, in a directory of the archive and in one made
// on the way to a file; "old" replaces a file that is there. The five
// files wait in one batch.
const std::vector<Member> kTree = {{M::file, "a", "a"},           {M::file, "old", "new"},
                                   {M::directory, "sub", ""},     {M::file, "sub/c", pattern(70000, 4)},
                                   {M::file, "sub/d", "d"},       {M::file, "implicit/e", "e"}};
// A sync for each of the five files and one for each of the three
// directories that received names: not one per file for the directories.
constexpr int kFileSyncs = 5;
constexpr int kSyncs = kFileSyncs + 3;

std::string extract_tree(const std::string &dest) {
    write_file(dest + "/old", "old");
    const auto written = write_stream(dest, build_archive(kTree), 7168);
    return written.finish == 0 ? std::string() : written.error.empty() ? "failed without a reason" : written.error;
}

class EverySync : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override { foldex_clear_faults(); }
};

// Each sync made to fail in turn fails the stream: success is reported
// only once everything written was synced. A failed sync of a file gives
// no file of its batch its name; one of a directory comes after every
// file took its name whole.
TEST_P(EverySync, FailureFailsTheStream) {
    ScratchDir scratch;
    int failed = 0;
    for (int nth = 1; nth <= kSyncs + 1; ++nth) {
        SCOPED_TRACE("failing sync " + std::to_string(nth));
        const std::string dest = scratch / ("dest" + std::to_string(nth));
        foldex_sync_path(GetParam());
        foldex_fail_sync(nth, EIO);
        const std::string error = extract_tree(dest);
        foldex_clear_faults();
        if (error.empty())
            break;
        ++failed;
        EXPECT_NE(error.find("cannot sync"), std::string::npos) << error;
        EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
        EXPECT_EQ(temporary_files(dest), std::vector<std::string>{});
        const bool files_in_place = nth > kFileSyncs;
        EXPECT_EQ(read_file(dest + "/old"), files_in_place ? "new" : "old");
        for (const Member &member : kTree) {
            if (member.kind != M::file || member.name == "old")
                continue;
            if (files_in_place) {
                EXPECT_TRUE(read_file(dest + "/" + member.name) == member.text) << member.name << " is not whole";
            } else {
                EXPECT_FALSE(exists(dest + "/" + member.name)) << member.name << " has its name";
            }
        }
    }
    EXPECT_EQ(failed, kSyncs);
}

INSTANTIATE_TEST_SUITE_P(Paths, EverySync, kSyncPaths,
                         [](const ::testing::TestParamInfo<int> &param_info) {
                             return std::string(sync_path_name(param_info.param));
                         });

struct SyncErrorCase {
    int error;
    bool fails;
};

void PrintTo(const SyncErrorCase &c, std::ostream *out) { *out << std::strerror(c.error); }

class SyncError : public ::testing::TestWithParam<std::tuple<SyncErrorCase, int>> {
protected:
    void TearDown() override { foldex_clear_faults(); }
};

// A full disk or a failed device fails the stream, at a file's sync and at
// a directory's; a file system that cannot sync does not.
TEST_P(SyncError, FailsTheStreamUnlessTheFileSystemCannotSync) {
    const auto [c, path] = GetParam();
    ScratchDir scratch;
    for (const int nth : {1, kSyncs}) {
        SCOPED_TRACE("failing sync " + std::to_string(nth));
        const std::string dest = scratch / ("dest" + std::to_string(nth));
        foldex_sync_path(path);
        foldex_fail_sync(nth, c.error);
        const std::string error = extract_tree(dest);
        if (!c.fails) {
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_NE(error.find(std::strerror(c.error)), std::string::npos) << error;
        // The first sync is the file "a"'s; the last one a directory's, by
        // their names the last of them.
        EXPECT_NE(error.find(nth == 1 ? "\"a\"" : "\"implicit\""), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, SyncError,
                         ::testing::Combine(::testing::Values(SyncErrorCase{EIO, true}, SyncErrorCase{ENOSPC, true},
                                                              SyncErrorCase{EDQUOT, true},
                                                              SyncErrorCase{EINVAL, false},
                                                              SyncErrorCase{EROFS, false}),
                                            kSyncPaths),
                         [](const ::testing::TestParamInfo<std::tuple<SyncErrorCase, int>> &param_info) {
                             std::string name = std::strerror(std::get<0>(param_info.param).error);
                             for (char &c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name + "_" + sync_path_name(std::get<1>(param_info.param));
                         });

}  // namespace
