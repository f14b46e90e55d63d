// Disk usage of files and trees, answered in one reply; with the digest
// flag, a file's size and the digest of its bytes, so that a resumed tree
// store can tell which files the host holds already.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "extensions/digest.h"
#include "plugin_fixture.h"

namespace zem::test {
namespace {

class DiskUsage : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        host.set_attrib("zem_debug_file", (root / "log").string());
        start_service();
    }
    Message measure(const std::string &source, int32_t flags)
    {
        Request request;
        request.request_id = ++id;
        request.action = ZEM_DISK_USAGE;
        request.flags = flags;
        request.source = source;
        send_request(request);
        auto replies = take(kReplies);
        EXPECT_EQ(replies.size(), 1u);
        EXPECT_TRUE(messages(kData).empty());
        return replies.empty() ? Message{} : replies[0];
    }
    Message measure_inside(const std::string &tree, const std::string &inside, int32_t flags)
    {
        Request request;
        request.request_id = ++id;
        request.action = ZEM_DISK_USAGE;
        request.flags = flags;
        request.source = tree;
        request.destination = inside;
        send_request(request);
        auto replies = take(kReplies);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Message{} : replies[0];
    }
    int32_t id = 0;
};

std::string digest_of(const std::string &bytes, zem::DigestAlgorithm algorithm)
{
    zem::Digest digest;
    EXPECT_TRUE(digest.start(algorithm));
    digest.update(bytes.data(), bytes.size());
    return std::string(digest.finish().view());
}

TEST_F(DiskUsage, FilesAndTrees)
{
    write_file(netdir / "one.txt", pattern(1234));
    write_file(netdir / "empty.txt", "");
    fs::create_directories(netdir / "hollow");
    write_file(netdir / "tree/a", pattern(10));
    write_file(netdir / "tree/.hidden", pattern(20));
    write_file(netdir / "tree/..dots", pattern(30));
    write_file(netdir / "tree/sub/deeper/b", pattern(40));
    fs::create_directories(netdir / "tree/sub/empty");

    const std::vector<std::tuple<std::string, int32_t, uint64_t>> cases = {
        {"one.txt", 0, 1234}, {"empty.txt", 0, 0}, {"hollow", ZEM_FLAG_DIRECTORY, 0},
        {"tree", ZEM_FLAG_DIRECTORY, 100},
    };
    for (const auto &[source, flags, expected] : cases) {
        const Message reply = measure(source, flags);
        EXPECT_EQ(reply.action, ZEM_DISK_USAGE) << source;
        EXPECT_EQ(reply.total_size, expected) << source;
        EXPECT_EQ(reply.final, 0);
        EXPECT_EQ(reply.wire_size, 48u);
    }
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(DiskUsage, TreeAboveFourGigabytesTravelsWhole)
{
    // Sparse files: the sizes are real, the disk blocks are not.
    for (const char *name : {"big/a.img", "big/sub/b.img"}) {
        fs::create_directories((netdir / name).parent_path());
        write_file(netdir / name, "");
        fs::resize_file(netdir / name, 3ull << 30);
    }
    const Message reply = measure("big", ZEM_FLAG_DIRECTORY);
    EXPECT_EQ(reply.total_size, 6ull << 30);
}

TEST_F(DiskUsage, MissingPathAnswersNotFoundAndNamesTheMappedPath)
{
    Message reply = measure("nowhere", ZEM_FLAG_QUIET);
    EXPECT_EQ(reply.action, ZEM_NOT_FOUND);
    EXPECT_TRUE(host.reports_with(-51992).empty());

    reply = measure("nowhere", ZEM_FLAG_DIRECTORY);
    EXPECT_EQ(reply.action, ZEM_NOT_FOUND);
    const auto reports = host.reports_with(-51992);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].str_arg(0), (netdir / "nowhere").string());
    EXPECT_NE(read_file(root / "log").find("disk_usage() : request = 2 source = nowhere\n"), std::string::npos);
}

TEST_F(DiskUsage, AFileWithTheDigestFlagIsAnsweredWithItsSizeAndTheDigestOfItsBytes)
{
    // Empty, one byte, and more than one read block of the host's hashing.
    const std::vector<std::string> contents = {"", "x", pattern(600001, 9)};
    const std::vector<std::pair<zem::DigestAlgorithm, int32_t>> algorithms = {
        {zem::DigestAlgorithm::xxh3_128, ZEM_FLAG_DIGEST},
        {zem::DigestAlgorithm::sha256, ZEM_FLAG_DIGEST | ZEM_FLAG_DIGEST_SHA256},
    };
    for (const std::string &content : contents) {
        write_file(netdir / "f.bin", content);
        for (const auto &[algorithm, flags] : algorithms) {
            SCOPED_TRACE(std::to_string(content.size()) + " bytes, " + zem::digest_name(algorithm));
            const Message reply = measure("f.bin", flags);
            EXPECT_EQ(reply.action, ZEM_DISK_USAGE);
            EXPECT_EQ(reply.total_size, content.size());
            EXPECT_EQ(reply.net_dir, "digest=" + digest_of(content, algorithm));
        }
    }
    // The part of a store is measured apart from its target, by the same path.
    write_file(netdir / ".f.bin.zem-part", "kept");
    EXPECT_EQ(measure("f.bin", ZEM_FLAG_DIGEST | ZEM_FLAG_PART).net_dir,
              "part=1 digest=" + digest_of("kept", zem::DigestAlgorithm::xxh3_128));
    EXPECT_EQ(measure("f.bin", ZEM_FLAG_DIGEST).total_size, 600001u);
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(DiskUsage, TheAttributesFlagAddsTheFilesModeAndTime)
{
    write_file(netdir / "f", "abc");
    ASSERT_EQ(::chmod((netdir / "f").c_str(), 0640), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (netdir / "f").c_str(), times, 0), 0);
    EXPECT_EQ(measure("f", ZEM_FLAG_DIGEST | ZEM_FLAG_ATTRIBUTES).net_dir,
              "digest=" + digest_of("abc", zem::DigestAlgorithm::xxh3_128) + " mode=0640 mtime=1234567890.000000005");
    EXPECT_EQ(measure("f", ZEM_FLAG_ATTRIBUTES).net_dir, "mode=0640 mtime=1234567890.000000005");
    // A peer of the original protocol asks for neither and gets the bare size.
    const Message plain = measure("f", 0);
    EXPECT_EQ(plain.net_dir, "");
    EXPECT_EQ(plain.wire_size, 48u);
}

TEST_F(DiskUsage, TheDigestFlagRefusesWhatHasNoBytesOfItsOwn)
{
    fs::create_directories(netdir / "folder/sub");
    write_file(netdir / "folder/sub/a", "12345");
    ASSERT_EQ(::mkfifo((netdir / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string source;
        int32_t flags;
        int32_t action;
        int32_t cause;
    };
    const std::vector<Case> cases = {
        {"folder", ZEM_FLAG_DIGEST, ZEM_FAILED, EISDIR},
        {"folder", ZEM_FLAG_DIGEST | ZEM_FLAG_QUIET, ZEM_FAILED, EISDIR},
        {"missing", ZEM_FLAG_DIGEST | ZEM_FLAG_QUIET, ZEM_NOT_FOUND, ENOENT},
        {"folder/missing", ZEM_FLAG_DIGEST | ZEM_FLAG_ATTRIBUTES, ZEM_NOT_FOUND, ENOENT},
        // Opened without waiting for a writer, and never read.
        {"pipe", ZEM_FLAG_DIGEST, ZEM_FAILED, -51987},
        {"../outside", ZEM_FLAG_DIGEST, ZEM_NOT_FOUND, -51970},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source + " flags " + std::to_string(c.flags));
        const Message reply = measure(c.source, c.flags);
        EXPECT_EQ(reply.action, c.action);
        EXPECT_EQ(reply.offset, c.cause);
        EXPECT_EQ(reply.net_dir, "");
    }
    EXPECT_EQ(host.reports_with(-51985).size(), 1u) << "the folder is reported unless quiet";
    EXPECT_EQ(host.reports_with(-51992).size(), 1u) << "the missing file is reported unless quiet";
    // A tree has no digest: its measurement ignores the flag.
    const Message tree = measure("folder", ZEM_FLAG_DIRECTORY | ZEM_FLAG_DIGEST);
    EXPECT_EQ(tree.action, ZEM_DISK_USAGE);
    EXPECT_EQ(tree.total_size, 5u);
    EXPECT_EQ(tree.net_dir, "");
    EXPECT_EQ(table_size(), 0u);
}

// A file named below a tree's folder is found the way a tree store writes
// it: the folder as any request path, then its components as they are,
// through no link, a backslash being part of a name.
TEST_F(DiskUsage, AFileInsideATreeIsFoundWithoutFollowingLinks)
{
    write_file(netdir / "tree/sub/f", "inside");
    write_file(netdir / "tree/back\\slash", "one name");
    write_file(netdir / "elsewhere/f", "inside");
    fs::create_symlink("sub", netdir / "tree/linked");
    fs::create_symlink("sub/f", netdir / "tree/lf");
    fs::create_symlink("tree", netdir / "alias");
    const std::string digest = "digest=" + digest_of("inside", zem::DigestAlgorithm::xxh3_128);
    struct Case {
        std::string tree, inside;
        int32_t action;
        int32_t cause;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"tree", "sub/f", ZEM_DISK_USAGE, 0, digest},
        // The tree's own folder resolves as a request path does, links and all.
        {"alias", "sub/f", ZEM_DISK_USAGE, 0, digest},
        {"tree", "back\\slash", ZEM_DISK_USAGE, 0,
         "digest=" + digest_of("one name", zem::DigestAlgorithm::xxh3_128)},
        // A tree store would replace these links, not write through them.
        {"tree", "linked/f", ZEM_NOT_FOUND, ENOTDIR, ""},
        {"tree", "lf", ZEM_NOT_FOUND, ELOOP, ""},
        {"tree", "sub/none", ZEM_NOT_FOUND, ENOENT, ""},
        {"missing", "sub/f", ZEM_NOT_FOUND, ENOENT, ""},
        {"tree", "sub", ZEM_FAILED, EISDIR, ""},
        {"tree", "sub/../sub/f", ZEM_FAILED, EINVAL, ""},
        {"tree", "sub//f", ZEM_FAILED, EINVAL, ""},
        {"tree", "./sub/f", ZEM_FAILED, EINVAL, ""},
        {"tree", "sub/f/", ZEM_FAILED, EINVAL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tree + " : " + c.inside);
        const Message reply = measure_inside(c.tree, c.inside, ZEM_FLAG_DIGEST | ZEM_FLAG_QUIET);
        EXPECT_EQ(reply.action, c.action);
        EXPECT_EQ(reply.offset, c.cause);
        EXPECT_EQ(reply.net_dir, c.words);
    }
    // Without the digest flag the request is the original one: `source` is measured.
    EXPECT_EQ(measure_inside("tree/sub/f", "ignored", 0).total_size, 6u);
}

} // namespace
} // namespace zem::test
