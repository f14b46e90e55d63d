// Archives built to escape the destination: every one fails the stream,
// and nothing outside the destination is created or changed.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "foldex.h"
#include "foldex_test_support.h"

namespace {

using foldex_test::build_archive;
using foldex_test::compare;
using foldex_test::Member;
using foldex_test::ScratchDir;
using foldex_test::snapshot;
using foldex_test::write_file;
using foldex_test::write_stream;

// The scratch directory holds "dest", where the archive goes, and
// "outside" with a file that hostile members aim at. {outside} in a member
// stands for the absolute path of "outside".
struct HostileCase {
    const char *name;
    std::vector<Member> members;
    const char *reason;  // a part of the error
};

std::string expand(const std::string &text, const std::string &outside) {
    std::string result = text;
    const std::string mark = "{outside}";
    // The search restarts at the beginning after each replacement, so every "{outside}" is
    // replaced; for example "{outside}/evil" with outside "/s/outside" becomes "/s/outside/evil".
    // Text without the mark comes back unchanged.
    for (size_t at; (at = result.find(mark)) != std::string::npos;)
        result.replace(at, mark.size(), outside);
    return result;
}

// googletest finds this overload by argument-dependent lookup, so a failing case is printed by its
// name rather than as raw bytes.
void PrintTo(const HostileCase &c, std::ostream *out) { *out << c.name; }

class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

// A scratch directory holds "outside/secret" and an empty "dest". The whole scratch tree is
// snapshotted, the case's members are expanded and streamed into dest, and the stream must fail
// with the case's reason while nothing outside dest changes.
TEST_P(HostileArchive, FailsTheStreamAndTouchesNothingOutside) {
    ScratchDir scratch;
    const std::string outside = scratch / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/secret", "keep me\n");
    ASSERT_EQ(mkdir((scratch / "dest").c_str(), 0755), 0);
    // The snapshot is taken after dest exists, so dest is in both maps; its own entry and
    // everything below it are dropped from both before they are compared.
    const auto before = snapshot(scratch.path());

    // A copy of the members is expanded, because the parameter itself is shared and the scratch
    // path differs on each run.
    std::vector<Member> members = GetParam().members;
    for (Member &member : members) {
        member.name = expand(member.name, outside);
        member.text = expand(member.text, outside);
    }
    // The archive is built only after expansion, so absolute members carry the real path of this
    // run's "outside".
    const auto written = write_stream(scratch / "dest", build_archive(members), 7168);

    // A finish of -1 marks the failed stream. The error must be non-empty and contain the case's
    // reason, and the full error is printed when it does not.
    EXPECT_EQ(written.finish, -1);
    EXPECT_NE(written.error, "");
    EXPECT_NE(written.error.find(GetParam().reason), std::string::npos) << written.error;
    // Only "dest" may have changed.
    auto after = snapshot(scratch.path());
    auto expected = before;
    // rfind with position 0 is a starts-with test. It removes every path under "dest/" but not
    // "dest" itself, which the next two lines erase.
    std::erase_if(after, [](const auto &item) { return item.first.rfind("dest/", 0) == 0; });
    std::erase_if(expected, [](const auto &item) { return item.first.rfind("dest/", 0) == 0; });
    after.erase("dest");
    expected.erase("dest");
    // An empty string from compare is what this test takes to mean the two snapshots match.
    EXPECT_EQ(compare(expected, after), "");
    // The text of the secret is also read back directly, so an overwrite of its data is caught by
    // itself.
    EXPECT_EQ(foldex_test::read_file(outside + "/secret"), "keep me\n");
}

using M = Member;

// There are 21 components of 200 copies of one letter ('a' through 'u'), each followed by "/",
// then "file". That is 21 × 201 + 4 = 4225 bytes, beyond the usual 4096-byte PATH_MAX, while each
// component stays within the 255-byte limit for a single name.
std::string long_path() {
    std::string path;
    for (int i = 0; i < 21; ++i)
        path += std::string(200, static_cast<char>('a' + i)) + "/";
    return path + "file";
}

// The lambda turns each case's name into the test name, so names must be unique identifiers. Some
// cases put a harmless member first, so the refusal must come in the middle of the stream.
INSTANTIATE_TEST_SUITE_P(
    Escapes, HostileArchive,
    ::testing::Values(
        HostileCase{"dot_dot", {{M::file, "ok", "fine"}, {M::file, "../evil", "evil"}}, "has a \"..\" component"},
        HostileCase{"dot_dot_inside", {{M::file, "sub/../../outside/evil", "evil"}}, "has a \"..\" component"},
        HostileCase{"dot_dot_directory", {{M::directory, "../outside/newdir", ""}}, "has a \"..\" component"},
        HostileCase{"absolute", {{M::file, "{outside}/evil", "evil"}}, "is an absolute path"},
        HostileCase{"absolute_overwrite", {{M::file, "{outside}/secret", "overwritten"}}, "is an absolute path"},
        HostileCase{"through_symlink",
                    {{M::symlink, "link", "{outside}"}, {M::file, "link/x", "evil"}}, "through symlink"},
        HostileCase{"through_relative_symlink",
                    {{M::symlink, "link", "../outside"}, {M::file, "link/secret", "overwritten"}}, "through symlink"},
        HostileCase{"through_symlinked_directory",
                    {{M::directory, "d", ""}, {M::symlink, "d/up", "../.."}, {M::file, "d/up/outside/x", "evil"}}, "through symlink"},
        HostileCase{"hard_link_dot_dot", {{M::hard_link, "h", "../outside/secret"}}, "has a \"..\" component"},
        HostileCase{"hard_link_absolute", {{M::hard_link, "h", "{outside}/secret"}}, "is an absolute path"},
        HostileCase{"hard_link_through_symlink",
                    {{M::symlink, "link", "{outside}"}, {M::hard_link, "h", "link/secret"}}, "behind a symbolic link"},
        HostileCase{"directory_replaced_by_symlink",
                    {{M::directory, "d", ""}, {M::symlink, "d", "{outside}"}}, "replace a directory"},
        HostileCase{"hard_link_with_data_to_a_symlink",
                    {{M::symlink, "s", "{outside}/secret"}, {M::hard_link_with_data, "h", "s"}},
                    "must name a regular file"},
        // Whoever opened a FIFO later would wait for a peer for ever.
        HostileCase{"fifo", {{M::file, "ok", "fine"}, {M::fifo, "p", ""}}, "FIFOs, sockets and devices"},
        HostileCase{"hard_link_with_data_to_a_pipe",
                    {{M::fifo, "p", ""}, {M::hard_link_with_data, "h", "p"}},
                    "FIFOs, sockets and devices"},
        HostileCase{"device", {{M::device, "null", ""}}, "devices"},
        // libarchive would change the working directory for such a path.
        HostileCase{"path_too_long", {{M::file, long_path(), "x"}}, "too long"}),
    [](const ::testing::TestParamInfo<HostileCase> &param_info) { return param_info.param.name; });

// The link "dest/sub" exists before the stream starts. Only failure and the absence of the file
// outside are required here; the error text is not checked.
TEST(HostileArchive, SymlinkAlreadyInTheDestinationIsNotFollowed) {
    ScratchDir scratch;
    const std::string outside = scratch / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scratch / "dest").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (scratch / "dest/sub").c_str()), 0);

    const auto written =
        write_stream(scratch / "dest", build_archive({{M::file, "sub/planted", "evil"}}), 7168);

    EXPECT_EQ(written.finish, -1);
    // A nonzero return from access(F_OK) means no "planted" appeared in outside.
    EXPECT_NE(access((outside + "/planted").c_str(), F_OK), 0);
}

// A directory member whose name is a link to a directory outside replaces
// the link: neither its members nor its mode and times go through it.
TEST(HostileArchive, SymlinkWhereTheArchiveHasADirectoryIsReplaced) {
    ScratchDir scratch;
    const std::string outside = scratch / "outside";
    // Mode 0700 differs from what the directory member sets, so a chmod made through the link
    // would show up in the mode check below.
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((scratch / "dest").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (scratch / "dest/sub").c_str()), 0);

    const auto written =
        write_stream(scratch / "dest", build_archive({{M::directory, "sub", ""}, {M::file, "sub/f", "data"}}), 7168);

    EXPECT_EQ(written.finish, 0) << written.error;
    struct stat st {};
    // lstat examines the name itself, so a link that was left in place would not pass as a
    // directory.
    ASSERT_EQ(lstat((scratch / "dest/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(foldex_test::read_file(scratch / "dest/sub/f"), "data");
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(access((outside + "/f").c_str(), F_OK), 0);
}

// A second name of a file outside: a hard link with data to it fails, a
// file of the same name replaces the name and leaves the file alone.
TEST(HostileArchive, HardLinkAlreadyInTheDestinationIsNeverWrittenThrough) {
    // Two streams run into the same dest one after the other. "dest/x" is a second name of
    // "outside/secret", so that file has two links.
    ScratchDir scratch;
    const std::string outside = scratch / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/secret", "keep me\n");
    ASSERT_EQ(mkdir((scratch / "dest").c_str(), 0755), 0);
    ASSERT_EQ(link((outside + "/secret").c_str(), (scratch / "dest/x").c_str()), 0);

    // Writing the data into "h" would change the file that "x" shares with "outside/secret", so
    // the member is refused.
    const auto linked = write_stream(scratch / "dest", build_archive({{M::hard_link_with_data, "h", "x"}}), 7168);
    EXPECT_EQ(linked.finish, -1);
    EXPECT_NE(linked.error.find("no other name"), std::string::npos) << linked.error;
    EXPECT_EQ(foldex_test::read_file(outside + "/secret"), "keep me\n");

    // A plain file member gives "x" a new file. The shared file keeps its old text under
    // "outside/secret".
    const auto replaced = write_stream(scratch / "dest", build_archive({{M::file, "x", "new"}}), 7168);
    EXPECT_EQ(replaced.finish, 0) << replaced.error;
    EXPECT_EQ(foldex_test::read_file(scratch / "dest/x"), "new");
    EXPECT_EQ(foldex_test::read_file(outside + "/secret"), "keep me\n");
}

// A FIFO that is already in the destination is never opened: a file of its
// name replaces it, a link to it is refused. Should an extraction open it,
// the watchdog opens the other end so that the test fails instead of hanging.
TEST(HostileArchive, FifoAlreadyInTheDestinationIsNeverOpened) {
    ScratchDir scratch;
    ASSERT_EQ(mkdir((scratch / "dest").c_str(), 0755), 0);
    const std::string fifo = scratch / "dest/p";
    // The extraction runs on its own thread, so this thread can act as a watchdog. The lambda
    // captures by reference, which holds only because every path through it waits on the future
    // before returning.
    const auto extract = [&](const std::vector<Member> &members) {
        auto result = std::async(std::launch::async, [&] { return write_stream(scratch / "dest", build_archive(members), 7168); });
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the extraction waits on the FIFO";
            // The reader is opened first: a nonblocking write-only open of a FIFO with no reader
            // fails, while a nonblocking read-only open succeeds at once. With both ends open, an
            // extraction blocked opening the FIFO is released.
            const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            auto written = result.get();
            // The descriptors are closed only after get returned, so the peer stays present until
            // the extraction is done.
            close(reader);
            close(writer);
            return written;
        }
        return result.get();
    };

    // The FIFO is made after the lambda exists and before the first stream. Both streams then meet
    // it in the same dest.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const auto linked = extract({{M::hard_link, "h", "p"}});
    EXPECT_EQ(linked.finish, -1);
    EXPECT_NE(linked.error.find("FIFO"), std::string::npos) << linked.error;

    const auto replaced = extract({{M::file, "p", "data"}});
    EXPECT_EQ(replaced.finish, 0) << replaced.error;
    // After the replacement, "p" is a regular file, so reading it no longer blocks.
    EXPECT_EQ(foldex_test::read_file(fifo), "data");
}

TEST(HostileArchive, WritesFailAtOnceOnceTheExtractionHasFailed) {
    ScratchDir scratch;
    const std::string hostile = build_archive({{M::file, "../evil", "evil"}});
    wgz_dir dir = wgzDirOpen((scratch / "dest").c_str(), "w", 1, 0, 0, nullptr);
    ASSERT_NE(dir, 0u);
    // The whole hostile archive is accepted by the first write, since the member is refused only
    // after the write has returned.
    ASSERT_EQ(wgzDirWrite(dir, hostile.data(), static_cast<int>(hostile.size()), nullptr),
              static_cast<int>(hostile.size()));
    // The queue holds 64 KiB here: the writes fail as soon as the worker
    // has refused the member, long before the loop's end.
    const std::string more(65536, '\0');
    // result starts at 1 so the loop runs. It stops at the first result below 1, or after 1000
    // writes of 65536 bytes (65,536,000 bytes in all).
    int result = 1;
    for (int i = 0; i < 1000 && result >= 1; ++i)
        result = wgzDirWrite(dir, more.data(), static_cast<int>(more.size()), nullptr);
    EXPECT_LT(result, 1);
    // The latched error still names the refused member after the later writes.
    EXPECT_NE(std::string(wgzDirError(dir)).find("../evil"), std::string::npos) << wgzDirError(dir);
    EXPECT_EQ(wgzDirFinish(dir), -1);
    EXPECT_EQ(wgzDirClose(dir), -1);
    // "scratch/evil" is where "../evil" would land relative to dest.
    EXPECT_NE(access((scratch / "evil").c_str(), F_OK), 0);
}

TEST(HostileArchive, SetIdBitsAreNotRestored) {
    ScratchDir scratch;
    std::string bytes;
    {
        // The archive is written directly with libarchive, so the entry carries set-user-ID and
        // set-group-ID bits (06755) with no data.
        struct archive *writer = archive_write_new();
        archive_write_set_format_pax_restricted(writer);
        // The bytes are appended to the string through append_to_string; there are no open or
        // close callbacks.
        archive_write_open(writer, &bytes, nullptr, &foldex_test::append_to_string, nullptr);
        struct archive_entry *entry = archive_entry_new();
        archive_entry_copy_pathname(entry, "tool");
        archive_entry_set_mode(entry, AE_IFREG | 06755);
        archive_entry_set_size(entry, 0);
        archive_write_header(writer, entry);
        archive_entry_free(entry);
        archive_write_close(writer);
        archive_write_free(writer);
    }
    const auto written = write_stream(scratch / "dest", bytes, 7168);
    ASSERT_EQ(written.finish, 0) << written.error;
    struct stat st {};
    ASSERT_EQ(stat((scratch / "dest/tool").c_str(), &st), 0);
    // Masking with 07777 keeps the special bits. 0755 means the 06000 bits were dropped and the
    // permission bits kept.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
