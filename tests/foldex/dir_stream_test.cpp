// Directory streams: a tree read as a tar stream and written back, in
// chunks of any size, matched against GNU tar in both directions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foldex.h"
#include "foldex_test_support.h"

namespace {

using foldex_test::compare;
using foldex_test::pattern;
using foldex_test::read_stream;
using foldex_test::run_shell;
using foldex_test::ScratchDir;
using foldex_test::shell_quote;
using foldex_test::snapshot;
using foldex_test::Tree;
using foldex_test::write_file;
using foldex_test::write_stream;

// At 154 bytes the name is longer than the 100-byte name field of a plain ustar header, so the
// stream has to carry it some other way.
const std::string kLongName = std::string(150, 'n') + ".txt";
const std::string kUtf8Name = "gr\xc3\xb6\xc3\x9f" "e-\xe6\x97\xa5\xe6\x9c\xac.txt";
// Not valid UTF-8: stored as raw bytes.
const std::string kLatin1Name = "caf\xe9.txt";

// The directory is made as 0755 and then set with chmod because mkdir's mode is cut by the umask,
// while chmod sets the bits exactly as given. A mode such as 0700 or 0750 is therefore kept as
// written.
void make_dir(const std::string &path, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// chmod runs after write_file for the same reason as in make_dir: the umask is applied when a file
// is created, and these modes must stay exact for the snapshots to compare equal.
void make_file(const std::string &path, const std::string &content, mode_t mode) {
    write_file(path, content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Gives every file and directory a whole-second time of its own, children
// before their parents so that no later change moves a directory's time.
void settle_times(const std::string &root) {
    // The snapshot is taken once, before any time is changed, so the walk covers a fixed list of
    // names.
    const Tree tree = snapshot(root);
    time_t when = 1600000000;
    // Walking the snapshot backwards puts every path ahead of the shorter path that is its prefix.
    // For example, "sub/file" is visited before "sub", so each directory gets its time after all
    // its entries.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        // Access and modification times are set alike, one hour apart for each name, starting at
        // 1600000000.
        const timespec times[2] = {{when, 0}, {when, 0}};
        // AT_SYMLINK_NOFOLLOW gives each link its own time instead of its target's. Without it,
        // "dangling" would fail, because its target does not exist.
        utimensat(AT_FDCWD, (root + "/" + it->first).c_str(), times, AT_SYMLINK_NOFOLLOW);
        when += 3600;
    }
}

// A tree with nested and empty folders, dotfiles, long, non-ASCII and
// non-UTF-8 names,
// links, several modes and, when big is set, a file of a few MiB.
void build_tree(const std::string &root, bool big) {
    // Several modes are used on purpose (0600, 0640, 0700, 0750, 0444), so a round trip that
    // dropped or masked permission bits would show up in compare.
    make_dir(root, 0755);
    make_file(root + "/.hidden", "dot", 0644);
    make_file(root + "/a.txt", "alpha\n", 0600);
    make_file(root + "/zero", "", 0644);
    make_dir(root + "/empty", 0755);
    make_dir(root + "/private", 0700);
    make_file(root + "/private/script.sh", "#!/bin/sh\necho hi\n", 0755);
    make_dir(root + "/sub", 0755);
    make_dir(root + "/sub/deeper", 0750);
    make_dir(root + "/sub/deeper/.dotdir", 0755);
    make_file(root + "/sub/deeper/leaf.txt", pattern(5000, 11), 0640);
    make_file(root + "/sub/file", "file in sub\n", 0644);
    make_file(root + "/" + kLongName, "long name\n", 0644);
    make_file(root + "/" + kUtf8Name, "non-ascii name\n", 0644);
    make_file(root + "/" + kLatin1Name, "latin-1 name\n", 0644);
    make_dir(root + "/readonly", 0755);
    make_file(root + "/readonly/r.txt", "read only\n", 0444);
    // The directory is made read-only only after r.txt is in it. Creating a file in a 0555
    // directory would fail for any user but root.
    ASSERT_EQ(chmod((root + "/readonly").c_str(), 0555), 0);
    ASSERT_EQ(symlink("sub/file", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (root + "/dangling").c_str()), 0);
    // The link target is 145 bytes, longer than the 100-byte link-name field of a ustar header,
    // just as kLongName is for the name.
    ASSERT_EQ(symlink(("deep/" + std::string(140, 't')).c_str(), (root + "/longlink").c_str()), 0);
    // 3 MiB + 123 bytes makes the last data block partial, and the file is large enough to span
    // many read and write chunks.
    if (big)
        make_file(root + "/big.bin", pattern(3 * 1024 * 1024 + 123, 42), 0644);
    // settle_times runs last because every file, folder and link made above changes its parent
    // directory's time.
    settle_times(root);
}

// Returns the path so that a call can be passed straight into a shell command line.
std::string save(const std::string &path, const std::string &bytes) {
    write_file(path, bytes);
    return path;
}

// read_chunk is the size of each read_stream call. write_chunk and block_hint go to write_stream,
// and the hint is passed on as the handle's block size.
struct ChunkCase {
    int read_chunk;
    int write_chunk;
    int block_hint;
};

// Without this, gtest would print a parameter as raw bytes in test names and failure messages.
void PrintTo(const ChunkCase &c, std::ostream *out) {
    *out << "reads of " << c.read_chunk << ", writes of " << c.write_chunk << ", block hint " << c.block_hint;
}

class TreeRoundTrip : public ::testing::TestWithParam<ChunkCase> {};

// This is the main round trip: the tree is streamed out in read mode and rebuilt in write mode
// under "out/dest", whose parent "out" does not exist yet. The result must match the source node
// for node.
TEST_P(TreeRoundTrip, WriteModeRebuildsTheTreeThatReadModeStreamed) {
    const ChunkCase &c = GetParam();
    ScratchDir scratch;
    build_tree(scratch / "tree", true);

    const auto stream = read_stream(scratch / "tree", c.read_chunk);
    ASSERT_TRUE(stream.ok) << stream.error;
    const auto written = write_stream(scratch / "out/dest", stream.bytes, c.write_chunk, c.block_hint);

    // writes_ok is checked apart from finish, so a failure of a single write call is reported even
    // if finish happens to succeed.
    EXPECT_TRUE(written.writes_ok);
    ASSERT_EQ(written.finish, 0) << written.error;
    EXPECT_EQ(compare(snapshot(scratch / "tree"), snapshot(scratch / "out/dest")), "");
}

// Most of these sizes are not multiples of 512 (1000, 4093, 333, 65537), so chunk edges fall
// inside headers and data blocks and never line up with tar's blocks.
INSTANTIATE_TEST_SUITE_P(Chunks, TreeRoundTrip,
                         ::testing::Values(ChunkCase{7168, 7168, 1000000}, ChunkCase{1000, 4093, 1000000},
                                           ChunkCase{65536, 333, 1000000},
                                           ChunkCase{1048576, 65537, 1000000},
                                           // A queue of 64 KiB: the writer waits for the worker.
                                           ChunkCase{7168, 200000, 1}));

// The small tree is used here because one-byte calls over the 3 MiB file would be very slow.
TEST(DirStream, SmallTreeSurvivesSingleByteReadsAndWrites) {
    ScratchDir scratch;
    build_tree(scratch / "tree", false);
    const auto stream = read_stream(scratch / "tree", 1);
    ASSERT_TRUE(stream.ok) << stream.error;
    const auto written = write_stream(scratch / "dest", stream.bytes, 1);
    ASSERT_EQ(written.finish, 0) << written.error;
    EXPECT_EQ(compare(snapshot(scratch / "tree"), snapshot(scratch / "dest")), "");
}

TEST(DirStream, StreamIsTheSameWhicheverChunksReadIt) {
    ScratchDir scratch;
    build_tree(scratch / "tree", false);
    // A 511-byte chunk is one byte short of a tar block, so every read ends in the middle of a
    // block. The bytes must still equal those of a single large read.
    const auto whole = read_stream(scratch / "tree", 1 << 20);
    const auto pieces = read_stream(scratch / "tree", 511);
    ASSERT_TRUE(whole.ok) << whole.error;
    ASSERT_TRUE(pieces.ok) << pieces.error;
    EXPECT_TRUE(whole.bytes == pieces.bytes);
    // Only tar's own records: headers and data in 512-byte blocks, and the
    // two-block end marker.
    EXPECT_EQ(whole.bytes.size() % 512, 0u);
    EXPECT_EQ(whole.bytes.substr(whole.bytes.size() - 1024), std::string(1024, '\0'));
}

TEST(DirStream, GnuTarListsAndExtractsTheStream) {
    ScratchDir scratch;
    build_tree(scratch / "tree", true);
    const auto stream = read_stream(scratch / "tree", 7168);
    ASSERT_TRUE(stream.ok) << stream.error;
    const std::string saved = save(scratch / "stream.tar", stream.bytes);

    std::string listing;
    // With the C.UTF-8 locale and literal quoting, tar prints each name byte for byte. Otherwise
    // it would escape the non-UTF-8 name and the listing would not match the snapshot's names.
    ASSERT_EQ(run_shell("LC_ALL=C.UTF-8 tar --quoting-style=literal -tf " + shell_quote(saved), &listing), 0);
    std::set<std::string> listed;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        listed.insert(line);
    std::set<std::string> expected;
    // tar lists a directory with a trailing slash, so the expected set adds one to every name of
    // kind 'd'.
    for (const auto &[name, node] : snapshot(scratch / "tree"))
        expected.insert(node.kind == 'd' ? name + "/" : name);
    EXPECT_EQ(listed, expected);

    ASSERT_EQ(mkdir((scratch / "by-tar").c_str(), 0755), 0);
    // -p makes tar keep the stored modes instead of masking them with the umask. Without it,
    // compare would see different permissions.
    ASSERT_EQ(run_shell("tar -xpf " + shell_quote(saved) + " -C " + shell_quote(scratch / "by-tar")), 0);
    EXPECT_EQ(compare(snapshot(scratch / "tree"), snapshot(scratch / "by-tar")), "");
}

struct GnuTarCase {
    const char *name;
    const char *options;
    bool dot;  // "-C tree ." gives "./" names; otherwise the names are listed
};

void PrintTo(const GnuTarCase &c, std::ostream *out) { *out << c.name; }

class GnuTarInput : public ::testing::TestWithParam<GnuTarCase> {};

// The archives come from GNU tar itself in several formats, so the write side is checked against
// headers it did not produce.
TEST_P(GnuTarInput, ExtractsWhole) {
    const GnuTarCase &c = GetParam();
    ScratchDir scratch;
    build_tree(scratch / "tree", true);
    std::string members = ".";
    // Without the dot, only top-level names are given and tar recurses into the directories
    // itself. Names then have no "./" prefix, and no entry stands for the root.
    if (!c.dot) {
        members.clear();
        for (const auto &[name, node] : snapshot(scratch / "tree")) {
            if (name.find('/') == std::string::npos)
                members += " " + shell_quote(name);
        }
    }
    const std::string archive = scratch / "input.tar";
    ASSERT_EQ(run_shell(std::string("tar ") + c.options + " -cf " + shell_quote(archive) + " -C " +
                  shell_quote(scratch / "tree") + " " + members),
              0);

    const auto written = write_stream(scratch / "dest", foldex_test::read_file(archive), 7168);

    ASSERT_EQ(written.finish, 0) << written.error;
    EXPECT_EQ(compare(snapshot(scratch / "tree"), snapshot(scratch / "dest")), "");
}

// The lambda turns each case's name into the test's suffix, such as
// "Formats/GnuTarInput.ExtractsWhole/posix_dot".
INSTANTIATE_TEST_SUITE_P(Formats, GnuTarInput,
                         ::testing::Values(GnuTarCase{"gnu_dot", "--format=gnu", true},
                                           GnuTarCase{"gnu_names", "--format=gnu", false},
                                           GnuTarCase{"posix_dot", "--format=posix", true},
                                           GnuTarCase{"posix_names", "--format=posix", false},
                                           GnuTarCase{"oldgnu_dot", "--format=oldgnu", true}),
                         [](const ::testing::TestParamInfo<GnuTarCase> &param_info) { return param_info.param.name; });

// Entries on both sides of what one plain ustar header holds: the stream
// is measured exactly, GNU tar reads every name, and the tree comes back.
TEST(DirStream, EntriesAtTheLimitsOfAPlainHeaderAreStreamedWhole) {
    ScratchDir scratch;
    const std::string root = scratch / "tree";
    make_dir(root, 0755);
    make_dir(root + "/sub", 0755);
    const auto set_time = [&](const std::string &name, time_t when) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    std::vector<std::string> names;
    // Names of 96 to 102 bytes fall on both sides of the 100-byte name field. "sub/" plus length-4
    // letters has the same total length, and a folder adds a trailing slash, making one byte more.
    for (size_t length = 96; length <= 102; ++length) {
        names.push_back(std::string(length, 'f'));
        make_file(root + "/" + names.back(), std::to_string(length), 0644);
        names.push_back("sub/" + std::string(length - 4, 'g'));  // the same lengths below a folder
        make_file(root + "/" + names.back(), pattern(length * 7, static_cast<int>(length)), 0640);
        names.push_back("sub/" + std::string(length - 4, 'd'));
        make_dir(root + "/" + names.back(), 0750);
        names.push_back("l" + std::to_string(length));
        // Link targets of 96 to 102 bytes likewise fall on both sides of the 100-byte link-name
        // field.
        ASSERT_EQ(symlink(std::string(length, 't').c_str(), (root + "/" + names.back()).c_str()), 0);
    }
    // The three names cover a time before 1970 (-1) and the two seconds around the point the names
    // mark as where plain headers end.
    for (const auto &[name, when] : std::vector<std::pair<std::string, time_t>>{
             {"before-1970", -1}, {"last-plain-second", 0x7ffffffe}, {"first-extended-second", 0x7fffffff}}) {
        make_file(root + "/" + name, name, 0644);
        set_time(name, when);
    }
    // Ids from 2^18 on take an extended header; only root can hand them out.
    if (geteuid() == 0) {
        // (1 << 18) - 1 = 262143 and 1 << 18 = 262144. The listing check below looks for both
        // pairs exactly as "262143/262143" and "262144/262144".
        for (const uid_t id : {(1u << 18) - 1, 1u << 18}) {
            const std::string name = "owned-by-" + std::to_string(id);
            make_file(root + "/" + name, name, 0644);
            ASSERT_EQ(chown((root + "/" + name).c_str(), id, id), 0);
        }
    }
    // "sub" and the root are given their times last. Making the entries inside them changed their
    // times, which would otherwise differ from the copy's.
    set_time("sub", 1600000000);
    // An empty name gives root + "/", which is the root directory itself.
    set_time("", 1600000000);

    const auto stream = read_stream(root, 7168);
    ASSERT_TRUE(stream.ok) << stream.error;
    std::string listing;
    const std::string saved = save(scratch / "stream.tar", stream.bytes);
    ASSERT_EQ(run_shell("tar -tf " + shell_quote(saved), &listing), 0);
    for (const auto &name : names) {
        // Only the folder names hold "/d", because folders are named "sub/ddd..." while files are
        // "sub/ggg..." or top-level. tar lists folders with a trailing slash.
        const bool folder = name.find("/d") != std::string::npos;
        EXPECT_NE(listing.find(name + (folder ? "/\n" : "\n")), std::string::npos) << name;
    }
    if (geteuid() == 0) {
        std::string owners;
        // --numeric-owner shows ids as numbers, so the two ids on each side of 2^18 can be matched
        // in the verbose listing.
        ASSERT_EQ(run_shell("tar --numeric-owner -tvf " + shell_quote(saved) + " | grep owned-by", &owners), 0);
        EXPECT_NE(owners.find(" 262143/262143 "), std::string::npos) << owners;
        EXPECT_NE(owners.find(" 262144/262144 "), std::string::npos) << owners;
    }
    const auto written = write_stream(scratch / "dest", stream.bytes, 7168);
    ASSERT_EQ(written.finish, 0) << written.error;
    EXPECT_EQ(compare(snapshot(root), snapshot(scratch / "dest")), "");
}

// GNU tar stores "sub/second" as a hard link to "first". Extraction must turn it into a second
// name of that same file inside the destination.
TEST(DirStream, HardLinksFromGnuTarStayInsideAndShareTheFile) {
    ScratchDir scratch;
    make_dir(scratch / "tree", 0755);
    make_dir(scratch / "tree/sub", 0755);
    write_file(scratch / "tree/first", "shared\n");
    ASSERT_EQ(link((scratch / "tree/first").c_str(), (scratch / "tree/sub/second").c_str()), 0);
    const std::string archive = scratch / "links.tar";
    ASSERT_EQ(run_shell("tar -cf " + shell_quote(archive) + " -C " + shell_quote(scratch / "tree") + " ."), 0);

    const auto written = write_stream(scratch / "dest", foldex_test::read_file(archive), 1000);

    ASSERT_EQ(written.finish, 0) << written.error;
    struct stat first {}, second {};
    ASSERT_EQ(stat((scratch / "dest/first").c_str(), &first), 0);
    ASSERT_EQ(stat((scratch / "dest/sub/second").c_str(), &second), 0);
    // Equal inode numbers show that one file has two names, not that the data was copied into a
    // second file.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(foldex_test::read_file(scratch / "dest/sub/second"), "shared\n");
}

TEST(DirStream, EmptyTreeIsAnEndMarkerAndMissingParentsAreCreated) {
    ScratchDir scratch;
    make_dir(scratch / "tree", 0755);
    const auto stream = read_stream(scratch / "tree", 7168);
    ASSERT_TRUE(stream.ok) << stream.error;
    // An empty tree streams as just the two zero blocks of the end marker.
    EXPECT_EQ(stream.bytes, std::string(1024, '\0'));

    // Neither "new" nor "deeper" exists yet, so write mode must create every missing parent of the
    // destination.
    const auto written = write_stream(scratch / "new/deeper/dest", stream.bytes, 7168);
    ASSERT_EQ(written.finish, 0) << written.error;
    EXPECT_TRUE(snapshot(scratch / "new/deeper/dest").empty());
}

TEST(DirStream, WithoutRecursionOnlyTheTopLevelIsStreamed) {
    ScratchDir scratch;
    build_tree(scratch / "tree", false);
    uint64_t size = 0;
    // The fourth argument is 0 here, where other read-mode opens pass 1. The size written through
    // the last argument is the exact length of the stream, so a single read of that size takes all
    // of it.
    wgz_dir dir = wgzDirOpen((scratch / "tree").c_str(), "r", 1000000, 0, 0, &size);
    ASSERT_NE(dir, 0u);
    std::string bytes(size, '\0');
    ASSERT_EQ(wgzDirRead(dir, bytes.data(), static_cast<int>(size), nullptr), static_cast<int>(size));
    EXPECT_EQ(wgzDirClose(dir), 0);
    const auto written = write_stream(scratch / "dest", bytes, 7168);
    ASSERT_EQ(written.finish, 0) << written.error;
    const Tree top = snapshot(scratch / "dest");
    // The top-level folder "sub" is in the stream as an entry of its own, but nothing below it is.
    EXPECT_EQ(top.count("sub"), 1u);
    EXPECT_EQ(top.count("a.txt"), 1u);
    EXPECT_EQ(top.count("sub/file"), 0u);
}

// However the directories are listed, every directory comes before what it
// holds and right after its siblings that sort before it, byte by byte:
// "d00-z" follows all of "d00/", where a sort of whole paths would put it
// first. Eighty folders are more than wait at once for the listing.
TEST(DirStream, EntriesComeDepthFirstInByteOrderOfTheirNames) {
    ScratchDir scratch;
    std::vector<std::string> expected;
    for (int i = 0; i < 80; ++i) {
        char top[8];
        // Two-digit zero padding (d00 to d79) makes byte order match numeric order. '-' is 0x2D
        // and '/' is 0x2F, which is why "d00-z" sorts before "d00/..." as a whole path.
        std::snprintf(top, sizeof top, "d%02d", i);
        const std::string d = top;
        write_file(scratch / ("tree/" + d + "/s/y"), "y");
        write_file(scratch / ("tree/" + d + "/x"), "x");
        write_file(scratch / ("tree/" + d + "-z"), "z");
        // This is the order for each folder: the folder, its subfolder and that subfolder's file,
        // its own file, and then the sibling "dX-z".
        expected.insert(expected.end(), {d + "/", d + "/s/", d + "/s/y", d + "/x", d + "-z"});
    }
    const auto stream = read_stream(scratch / "tree", 65536);
    ASSERT_TRUE(stream.ok) << stream.error;
    std::string listing;
    ASSERT_EQ(run_shell("tar -tf " + shell_quote(save(scratch / "stream.tar", stream.bytes)), &listing), 0);
    std::vector<std::string> listed;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        listed.push_back(line);
    EXPECT_EQ(listed, expected);
}

// A stream cut anywhere before its end marker is an error, also when the
// cut falls exactly between two entries.
class TruncatedStream : public ::testing::TestWithParam<size_t> {};

// With 600 bytes, f needs two data blocks, so the stream is 3584 bytes. The cuts below fall inside
// f's header (1, 511), right after it (512), inside its data (1000), between f and g (1536), after
// g's header (2048), before the end marker (2560) and inside it (3000). The empty stream (0) is
// cut too.
TEST_P(TruncatedStream, FailsTheExtraction) {
    ScratchDir scratch;
    make_dir(scratch / "tree", 0755);
    write_file(scratch / "tree/f", pattern(600, 1));
    write_file(scratch / "tree/g", "g");
    const auto stream = read_stream(scratch / "tree", 7168);
    ASSERT_TRUE(stream.ok) << stream.error;
    // f: header and two data blocks; g: header and one block; end marker.
    ASSERT_EQ(stream.bytes.size(), 512u + 1024u + 512u + 512u + 1024u);

    // Writes of 100 bytes also make the cut arrive in the middle of a write call, not only at a
    // call's end.
    const auto written = write_stream(scratch / "dest", stream.bytes.substr(0, GetParam()), 100);

    // Failure must show at finish, which means a stream that simply ends is never taken as
    // complete.
    EXPECT_EQ(written.finish, -1);
    EXPECT_NE(written.error, "");
}

INSTANTIATE_TEST_SUITE_P(Cuts, TruncatedStream,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{1000},
                                           size_t{1536}, size_t{2048}, size_t{2560}, size_t{3000}));

TEST(DirStream, GarbageIsNotAnArchive) {
    ScratchDir scratch;
    // 20000 bytes of pattern do not form a valid tar header, so the write side must report an
    // error instead of extracting anything.
    const auto written = write_stream(scratch / "dest", pattern(20000, 9), 7168);
    EXPECT_EQ(written.finish, -1);
    EXPECT_NE(written.error, "");
}

// The names in PrintTo are indexed by these values, so the two lists must stay in the same order.
enum class Change { grow, shrink, remove, replace_by_link, replace_by_fifo };

void PrintTo(Change change, std::ostream *out) {
    const char *names[] = {"grow", "shrink", "remove", "replace_by_link", "replace_by_fifo"};
    *out << names[static_cast<int>(change)];
}

class ChangedFile : public ::testing::TestWithParam<Change> {};

// The handle is opened first and the file is changed afterwards, so the stream size it reported
// still counts the original 100000 bytes. Every change must then fail the read instead of sending
// bytes that do not fit that size.
TEST_P(ChangedFile, FailsTheReadAndNamesTheFile) {
    ScratchDir scratch;
    make_dir(scratch / "tree", 0755);
    write_file(scratch / "tree/a", "first");
    write_file(scratch / "tree/moving", pattern(100000, 4));
    write_file(scratch / "tree/z", "last");
    uint64_t size = 0;
    wgz_dir dir = wgzDirOpen((scratch / "tree").c_str(), "r", 1000000, 1, 0, &size);
    ASSERT_NE(dir, 0u);

    const std::string moving = scratch / "tree/moving";
    switch (GetParam()) {
    case Change::grow:
        write_file(moving, pattern(100001, 4));
        break;
    case Change::shrink:
        write_file(moving, pattern(99999, 4));
        break;
    case Change::remove:
        unlink(moving.c_str());
        break;
    case Change::replace_by_link:
        unlink(moving.c_str());
        ASSERT_EQ(symlink("a", moving.c_str()), 0);
        break;
    case Change::replace_by_fifo:
        // Opened without waiting for a writer, then refused.
        unlink(moving.c_str());
        ASSERT_EQ(mkfifo(moving.c_str(), 0644), 0);
        break;
    }
    std::string buffer(7168, '\0');
    uint64_t total = 0;
    int got;
    while ((got = wgzDirRead(dir, buffer.data(), 7168, nullptr)) > 0)
        total += static_cast<uint64_t>(got);

    // The stream stops short of the size given at open, and the error text holds the file's full
    // path.
    EXPECT_EQ(got, -1);
    EXPECT_LT(total, size);
    EXPECT_NE(std::string(wgzDirError(dir)).find(moving), std::string::npos) << wgzDirError(dir);
    // The error is sticky: a further read fails too, and close reports the failure.
    EXPECT_EQ(wgzDirRead(dir, buffer.data(), 7168, nullptr), -1);
    EXPECT_EQ(wgzDirClose(dir), -1);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedFile,
                         ::testing::Values(Change::grow, Change::shrink, Change::remove, Change::replace_by_link,
                                           Change::replace_by_fifo),
                         [](const ::testing::TestParamInfo<Change> &param_info) {
                             return ::testing::PrintToString(param_info.param);
                         });

TEST(DirStream, FileGrowingWhileItIsReadFailsTheRead) {
    ScratchDir scratch;
    make_dir(scratch / "tree", 0755);
    write_file(scratch / "tree/log", pattern(200000, 6));
    uint64_t size = 0;
    wgz_dir dir = wgzDirOpen((scratch / "tree").c_str(), "r", 1000000, 1, 0, &size);
    ASSERT_NE(dir, 0u);
    std::string buffer(7168, '\0');
    // The header and the first pieces of the file are out before it grows.
    ASSERT_EQ(wgzDirRead(dir, buffer.data(), 7168, nullptr), 7168);
    {
        FILE *log = fopen((scratch / "tree/log").c_str(), "ab");
        ASSERT_NE(log, nullptr);
        fputs("one more line\n", log);
        fclose(log);
    }
    int got;
    while ((got = wgzDirRead(dir, buffer.data(), 7168, nullptr)) > 0) {
    }
    EXPECT_EQ(got, -1);
    // The error text must say the file became "longer", which separates this case from a file that
    // shrank or was replaced.
    EXPECT_NE(std::string(wgzDirError(dir)).find("longer"), std::string::npos) << wgzDirError(dir);
    wgzDirClose(dir);
}

// Links are stored as links and never walked or read through, also when a
// directory is swapped for a link to elsewhere after the listing; FIFOs,
// sockets and devices are left out without being opened.
TEST(DirStream, LinksAreNeverFollowedAndSpecialFilesAreLeftOut) {
    ScratchDir scratch;
    write_file(scratch / "outside/secret", "secret");
    write_file(scratch / "tree/sub/file", "inside");
    write_file(scratch / "tree/a.txt", "a");
    // "out" links to a directory outside the tree. It must be stored as a link, and "out/secret"
    // must never appear in the stream.
    ASSERT_EQ(symlink((scratch / "outside").c_str(), (scratch / "tree/out").c_str()), 0);
    ASSERT_EQ(mkfifo((scratch / "tree/pipe").c_str(), 0644), 0);

    const auto stream = read_stream(scratch / "tree", 7168);
    ASSERT_TRUE(stream.ok) << stream.error;
    const auto written = write_stream(scratch / "copy", stream.bytes, 7168);
    ASSERT_EQ(written.finish, 0) << written.error;
    const Tree copy = snapshot(scratch / "copy");
    EXPECT_EQ(copy.count("pipe"), 0u);
    ASSERT_EQ(copy.count("out"), 1u);
    EXPECT_EQ(copy.at("out").kind, 'l');
    EXPECT_EQ(copy.count("out/secret"), 0u);
    // No byte of the secret file's content may appear anywhere in the stream.
    EXPECT_EQ(stream.bytes.find("secret\0"), std::string::npos);

    uint64_t size = 0;
    wgz_dir dir = wgzDirOpen((scratch / "tree").c_str(), "r", 1000000, 1, 0, &size);
    ASSERT_NE(dir, 0u);
    // The listing was made at open. The swap puts a link where the folder "sub" was, and renames
    // the secret so that "sub/file" through the link would reach it. The read must fail on that
    // name instead of following the link.
    ASSERT_EQ(rename((scratch / "tree/sub").c_str(), (scratch / "moved").c_str()), 0);
    ASSERT_EQ(symlink((scratch / "outside").c_str(), (scratch / "tree/sub").c_str()), 0);
    ASSERT_EQ(rename((scratch / "outside/secret").c_str(), (scratch / "outside/file").c_str()), 0);
    std::string bytes(size, '\0');
    EXPECT_EQ(wgzDirRead(dir, bytes.data(), static_cast<int>(size), nullptr), -1);
    EXPECT_NE(std::string(wgzDirError(dir)).find("sub/file"), std::string::npos) << wgzDirError(dir);
    EXPECT_EQ(bytes.find("secret"), std::string::npos);
    wgzDirClose(dir);
}

// The descriptor forms read the tree of an open directory and extract into
// one that exists, creating nothing on the way to it.
TEST(DirStream, StreamsOnDescriptors) {
    ScratchDir scratch;
    build_tree(scratch / "tree", false);
    // An O_PATH descriptor is enough for reading the tree. The descriptor is closed right after
    // the open, so the handle does not depend on it later.
    const int tree = open((scratch / "tree").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(tree, 0);
    uint64_t size = 0;
    wgz_dir reading = wgzDirOpenAt(tree, "tree", "r", 1000000, 1, 0, &size);
    close(tree);
    ASSERT_NE(reading, 0u);
    std::string bytes(size, '\0');
    ASSERT_EQ(wgzDirRead(reading, bytes.data(), static_cast<int>(size), nullptr), static_cast<int>(size));
    EXPECT_EQ(wgzDirClose(reading), 0);

    make_dir(scratch / "dest", 0755);
    // In write mode the destination must already exist, and the descriptor is closed at once in
    // the same way.
    const int dest = open((scratch / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dest, 0);
    wgz_dir writing = wgzDirOpenAt(dest, "dest", "w", 1000000, 0, 0, nullptr);
    close(dest);
    ASSERT_NE(writing, 0u);
    ASSERT_EQ(wgzDirWrite(writing, bytes.data(), static_cast<int>(bytes.size()), nullptr), static_cast<int>(bytes.size()));
    EXPECT_EQ(wgzDirClose(writing), 0) << wgzDirError(writing);
    EXPECT_EQ(compare(snapshot(scratch / "tree"), snapshot(scratch / "dest")), "");

    write_file(scratch / "plain", "x");
    const int plain = open((scratch / "plain").c_str(), O_RDONLY | O_CLOEXEC);
    // A descriptor of a plain file is refused with ENOTDIR in both modes.
    EXPECT_EQ(wgzDirOpenAt(plain, "plain", "r", 1000000, 1, 0, &size), 0u);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(wgzDirOpenAt(plain, "plain", "w", 1000000, 0, 0, nullptr), 0u);
    EXPECT_EQ(errno, ENOTDIR);
    close(plain);
    // A descriptor of -1 is refused as well.
    EXPECT_EQ(wgzDirOpenAt(-1, "none", "r", 1000000, 1, 0, &size), 0u);
}

// The whole stream of an open read-mode handle, checked against its size.
std::string read_all(wgz_dir dir, uint64_t size) {
    // The buffer is one byte larger than the size reported at open. A read that stops at exactly
    // that size shows the stream neither runs short nor goes past it.
    std::string bytes(size + 1, '\0');
    const int got = wgzDirRead(dir, bytes.data(), static_cast<int>(bytes.size()), nullptr);
    EXPECT_EQ(got, static_cast<int>(size)) << wgzDirError(dir);
    // On failure, got is negative and the result is cut to empty.
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// lstat is used so that a link is described by its own size and time, not its target's. The
// omission then matches what the read side sees for that name.
wgz_dir_omission omission_of(const std::string &root, const char *relative) {
    struct stat st {};
    EXPECT_EQ(lstat((root + "/" + relative).c_str(), &st), 0) << relative;
    return {relative, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A resumed store leaves out the files the other side holds: each only
// while it is the regular file the caller saw, so that one changed since
// is sent, and never a folder or a link, so that the tree keeps its shape.
TEST(DirStream, OmittedFilesAreLeftOutOnlyWhileTheyAreAsTheCallerSawThem) {
    ScratchDir scratch;
    const std::string root = scratch / "tree";
    build_tree(root, false);
    // The entries cover regular files that still match, two files changed since they were looked
    // at (entries 3 and 4), a link, a folder, and a name that does not exist.
    std::vector<wgz_dir_omission> omit = {
        omission_of(root, "a.txt"),
        omission_of(root, "sub/file"),
        omission_of(root, kLongName.c_str()),
        omission_of(root, "private/script.sh"),
        omission_of(root, "sub/deeper/leaf.txt"),
        omission_of(root, "zero"),
        omission_of(root, "link"),  // a link stays
        omission_of(root, "empty"), // a folder stays
        {"no/such/file", 1, 0, 0},
    };
    // One nanosecond more is enough: a file whose time or size differs from the omission is sent
    // anyway.
    omit[3].mtime_nsec += 1; // changed since: its time
    omit[4].size -= 1;       // changed since: its size
    uint64_t size = 0;
    const wgz_dir dir = wgzDirOpenOmitting(root.c_str(), 1000000, omit.data(), omit.size(), &size);
    ASSERT_NE(dir, 0u) << wgzDirError(0);
    const std::string bytes = read_all(dir, size);
    EXPECT_EQ(wgzDirClose(dir), 0);
    const auto written = write_stream(scratch / "copy", bytes, 7168);
    ASSERT_EQ(written.finish, 0) << written.error;

    Tree expected = snapshot(root);
    // Only the four regular files that still match are missing from the copy. The empty file
    // "zero" is left out like any other. The name that does not exist causes no error.
    for (const char *left_out : {"a.txt", "sub/file", "zero"})
        expected.erase(left_out);
    expected.erase(kLongName);
    // The folders keep their times, set after their entries as always.
    EXPECT_EQ(compare(expected, snapshot(scratch / "copy")), "");

    // Nothing to leave out is the plain stream, byte for byte.
    const auto plain = read_stream(root, 7168);
    ASSERT_TRUE(plain.ok) << plain.error;
    // An empty omission list with a null pointer is accepted, and the stream it gives is the plain
    // one.
    const wgz_dir none = wgzDirOpenOmitting(root.c_str(), 1000000, nullptr, 0, &size);
    ASSERT_NE(none, 0u);
    EXPECT_TRUE(read_all(none, size) == plain.bytes);
    EXPECT_EQ(wgzDirClose(none), 0);

    const wgz_dir_omission nameless = {nullptr, 0, 0, 0};
    // An omission with no name, or a count with a null array, is refused with EINVAL.
    EXPECT_EQ(wgzDirOpenOmitting(root.c_str(), 1000000, &nameless, 1, &size), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(wgzDirOpenOmitting(root.c_str(), 1000000, nullptr, 1, &size), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(DirStream, OpenFailuresSayWhy) {
    ScratchDir scratch;
    write_file(scratch / "plain", "x");
    uint64_t size = 0;

    // With no handle to ask, the error text is read from handle 0, and it must name the missing
    // path.
    EXPECT_EQ(wgzDirOpen((scratch / "absent").c_str(), "r", 1000000, 1, 0, &size), 0u);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(std::string(wgzDirError(0)).find(scratch / "absent"), std::string::npos) << wgzDirError(0);

    EXPECT_EQ(wgzDirOpen((scratch / "plain").c_str(), "r", 1000000, 1, 0, &size), 0u);
    EXPECT_EQ(errno, ENOTDIR);

    // Write mode cannot create the destination's missing parents below a plain file, so it fails
    // with ENOTDIR.
    EXPECT_EQ(wgzDirOpen((scratch / "plain/below").c_str(), "w", 1000000, 0, 0, nullptr), 0u);
    EXPECT_EQ(errno, ENOTDIR);

    // Any mode other than "r" or "w" is refused with EINVAL.
    EXPECT_EQ(wgzDirOpen(scratch.path().c_str(), "a", 1000000, 0, 0, nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(DirStream, WrongModeCallsAreRefused) {
    ScratchDir scratch;
    make_dir(scratch / "tree", 0755);
    char byte = 0;
    wgz_dir reading = wgzDirOpen((scratch / "tree").c_str(), "r", 1000000, 1, 0, nullptr);
    ASSERT_NE(reading, 0u);
    // A write on a read handle is refused with an error text, but close still returns 0. The
    // refused call does not spoil the handle.
    EXPECT_EQ(wgzDirWrite(reading, &byte, 1, nullptr), -1);
    EXPECT_NE(std::string(wgzDirError(reading)), "");
    EXPECT_EQ(wgzDirClose(reading), 0);

    wgz_dir writing = wgzDirOpen((scratch / "dest").c_str(), "w", 1000000, 0, 0, nullptr);
    ASSERT_NE(writing, 0u);
    // The read on a write handle is refused. Close then fails because that handle never received a
    // finished stream.
    EXPECT_EQ(wgzDirRead(writing, &byte, 1, nullptr), -1);
    EXPECT_EQ(wgzDirClose(writing), -1);
}

TEST(DirStream, ClosingUnfinishedWriteStreamsNeitherHangsNorSucceeds) {
    ScratchDir scratch;
    build_tree(scratch / "tree", false);
    const auto stream = read_stream(scratch / "tree", 7168);
    ASSERT_TRUE(stream.ok) << stream.error;

    // Never written to.
    wgz_dir idle = wgzDirOpen((scratch / "idle").c_str(), "w", 1000000, 0, 0, nullptr);
    ASSERT_NE(idle, 0u);
    // A write handle that got no bytes at all must fail at close, and must not wait for data that
    // will never come.
    EXPECT_EQ(wgzDirClose(idle), -1);

    // Half written, closed without finishing.
    wgz_dir half = wgzDirOpen((scratch / "half").c_str(), "w", 1000000, 0, 0, nullptr);
    ASSERT_NE(half, 0u);
    const int first = static_cast<int>(stream.bytes.size() / 2);
    // Half of a valid stream is accepted, but close without finishing still fails.
    EXPECT_EQ(wgzDirWrite(half, stream.bytes.data(), first, nullptr), first);
    EXPECT_EQ(wgzDirClose(half), -1);
}

TEST(DirStream, FinishIsFinalAndLaterWritesAreRefused) {
    ScratchDir scratch;
    build_tree(scratch / "tree", false);
    const auto stream = read_stream(scratch / "tree", 7168);
    ASSERT_TRUE(stream.ok) << stream.error;
    wgz_dir dir = wgzDirOpen((scratch / "dest").c_str(), "w", 1000000, 0, 0, nullptr);
    ASSERT_NE(dir, 0u);
    uint32_t position = 0;
    const int size = static_cast<int>(stream.bytes.size());
    // The position argument receives how far the handle has taken the stream, here all of it.
    ASSERT_EQ(wgzDirWrite(dir, stream.bytes.data(), size, &position), size);
    EXPECT_EQ(position, static_cast<uint32_t>(size));
    // Zeros after the end marker, as tar's record padding, are ignored.
    const std::string padding(10240, '\0');
    EXPECT_EQ(wgzDirWrite(dir, padding.data(), 10240, nullptr), 10240);
    EXPECT_EQ(wgzDirFinish(dir), 0);
    // A second finish returns 0 again, and a write after finish takes no bytes.
    EXPECT_EQ(wgzDirFinish(dir), 0);
    EXPECT_LT(wgzDirWrite(dir, padding.data(), 1, nullptr), 1);
    EXPECT_EQ(wgzDirClose(dir), 0);
    // The tree is whole after close, so the padding and the refused write left nothing in the
    // destination.
    EXPECT_EQ(compare(snapshot(scratch / "tree"), snapshot(scratch / "dest")), "");
}

}  // namespace
