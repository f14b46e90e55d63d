// Trees: a store sends the tree's tar stream; a retrieve extracts the stream
// it receives safely, and shows a new tree only when it is complete.
#include "test_support.h"

#include "extensions/digest.h"
#include "foldex.h"
#include "wire/zem_request_data.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

namespace zem::test {
namespace {

namespace fs = std::filesystem;

// Relative path -> content for files, "<dir>" for directories.
std::map<std::string, std::string> snapshot(const fs::path &root) {
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        entries[name] = entry.is_directory() ? "<dir>" : read_file(entry.path().string());
    }
    return entries;
}

void make_tree(const fs::path &root) {
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / "empty");
    write_file((root / "top.txt").string(), "top");
    write_file((root / "sub" / "a.bin").string(), pattern(3 * kChunk + 5, 4));
    write_file((root / "sub" / "deeper" / "b.bin").string(), pattern(1000, 5));
}

std::string tree_stream(const fs::path &root) {
    std::uint64_t size = 0;
    const wgz_dir dir = wgzDirOpen(root.c_str(), "r", 1000000, 1, 0, &size);
    EXPECT_NE(dir, 0u);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const int n = wgzDirRead(dir, buffer, sizeof buffer, nullptr);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    wgzDirClose(dir);
    EXPECT_EQ(bytes.size(), size);
    return bytes;
}

std::vector<std::string> list_names(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool extract(const std::string &bytes, const fs::path &root) {
    const wgz_dir dir = wgzDirOpen(root.c_str(), "w", 1000000, 0, 0, nullptr);
    if (!dir) return false;
    const bool written = bytes.empty() || wgzDirWrite(dir, bytes.data(), static_cast<int>(bytes.size()), nullptr) ==
                                              static_cast<int>(bytes.size());
    return wgzDirClose(dir) == 0 && written;
}

// A tar stream whose one entry climbs out of the directory it is extracted into.
std::string hostile_stream() {
    std::string out(64 * 1024, '\0');
    std::size_t used = 0;
    archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, "../evil.txt");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, 4);
    archive_write_header(a, e);
    archive_write_data(a, "evil", 4);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// The store sends the tree's tar stream. Where it goes follows scp: into an
// existing folder under its own name (the requester asks the host with a
// disk usage request), else as the folder named.
TEST(Tree, StoreSendsTheTarStreamOfTheTree) {
    struct Case {
        const char *remote;
        bool exists_on_host;
        const char *destination;
        bool asks;
    };
    const Case cases[] = {
        {"srv/tree", false, "srv/tree", true},
        {"srv/up", true, "srv/up/tree", true},
        {"srv/up/", false, "srv/up/tree", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remote);
        ScratchDir dir;
        make_tree(dir.path() / "tree");
        FakeService fake(kChunk);
        fake.on_message([&c](FakeService &f, const Received &m) {
            if (m.action == ZEM_STORE) f.reply(m.request_id, ZEM_ACK, m.final);
            if (m.action == ZEM_DISK_USAGE && m.flags == (ZEM_FLAG_DIRECTORY | ZEM_FLAG_QUIET)) {
                if (c.exists_on_host) f.reply(m.request_id, ZEM_DISK_USAGE, 0, 12345);
                else f.reply(m.request_id, ZEM_NOT_FOUND, 0);
            }
        });
        auto requester = connect_to(fake);
        ASSERT_TRUE(requester);
        const Result r = requester->put_tree(dir / "tree", c.remote, {});
        ASSERT_TRUE(r) << r.message;
        EXPECT_EQ(r.where, c.destination);

        const auto asked = select(fake.received(), kRequestChannel, ZEM_DISK_USAGE);
        EXPECT_EQ(asked.size(), c.asks ? 1u : 0u);
        std::string stream;
        const auto chunks = select(fake.received(), kRequestChannel, ZEM_STORE);
        // Every chunk of a tree carries the digest of the stream up to and
        // with it: the host checks each before its files go in place.
        Digest digest;
        ASSERT_TRUE(digest.start(DigestAlgorithm::xxh3_128));
        for (const auto &chunk : chunks) {
            EXPECT_EQ(chunk.flags,
                      ZEM_FLAG_DIRECTORY | ZEM_FLAG_DIGEST | (&chunk == &chunks.front() ? 0 : ZEM_FLAG_CONTINUES));
            EXPECT_EQ(chunk.destination, c.destination);
            stream.append(chunk.data.begin(), chunk.data.end());
            digest.update(chunk.data.data(), chunk.data.size());
            DigestText so_far;
            ASSERT_TRUE(digest.so_far(so_far));
            EXPECT_NE(chunk.net_dir.find("digest=" + std::string(so_far.view())), std::string::npos) << chunk.net_dir;
        }
        EXPECT_EQ(chunks.back().final, 1);
        EXPECT_EQ(r.bytes, stream.size());
        ASSERT_TRUE(extract(stream, dir.path() / "copy"));
        EXPECT_EQ(snapshot(dir.path() / "copy"), snapshot(dir.path() / "tree"));
    }
}

TEST(Tree, RetrieveBuildsANewTreeAndRenamesItIntoPlace) {
    ScratchDir dir;
    make_tree(dir.path() / "tree");
    FileSender sender;
    FakeService fake(kChunk);
    sender.content = tree_stream(dir.path() / "tree");
    sender.window = 8;
    fake.on_message(std::ref(sender));
    auto requester = connect_to(fake);
    ASSERT_TRUE(requester);
    const Result r = requester->get_tree("srv/tree", dir / "copy", {});
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(snapshot(dir.path() / "copy"), snapshot(dir.path() / "tree"));
    EXPECT_TRUE(dir.hidden_entries().empty());
    const auto requests = select(fake.received(), kRequestChannel, ZEM_RETRIEVE);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].flags, ZEM_FLAG_DIRECTORY | ZEM_FLAG_DIGEST);
}

// As scp does: an existing folder receives the tree under its name. A
// folder of that name already there is merged: files are replaced whole,
// what only it holds stays.
TEST(Tree, RetrieveIntoAnExistingFolderGoesUnderItsName) {
    ScratchDir dir;
    make_tree(dir.path() / "tree");
    fs::create_directories(dir.path() / "copy" / "tree" / "sub");
    write_file(dir / "copy/kept.txt", "kept");
    write_file(dir / "copy/tree/sub/a.bin", "older a.bin");
    write_file(dir / "copy/tree/mine.txt", "mine");
    for (int round = 0; round < 2; ++round) {
        FileSender sender;
        FakeService fake(kChunk);
        sender.content = tree_stream(dir.path() / "tree");
        fake.on_message(std::ref(sender));
        auto requester = connect_to(fake);
        ASSERT_TRUE(requester);
        const Result r = requester->get_tree("srv/tree", dir / "copy", {});
        ASSERT_TRUE(r) << r.message;
        EXPECT_EQ(r.where, (dir / "copy/tree").string());
        auto expected = snapshot(dir.path() / "tree");
        expected["mine.txt"] = "mine";
        EXPECT_EQ(snapshot(dir.path() / "copy" / "tree"), expected);
        EXPECT_EQ(read_file(dir / "copy/kept.txt"), "kept");
        EXPECT_TRUE(dir.hidden_entries().empty());
    }
}

TEST(Tree, FailedRetrieveLeavesNothingBehind) {
    struct Case {
        const char *name;
        bool hostile;
        std::size_t cut_at;
        bool existing; // inner/copy is there before
    };
    const Case cases[] = {
        {"entry outside the destination", true, std::string::npos, false},
        {"stream cut short", false, 5 * kChunk, false},
        {"stream cut short, into a tree that is there", false, 5 * kChunk, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        make_tree(dir.path() / "tree");
        fs::create_directories(dir.path() / "inner");
        if (c.existing) {
            fs::create_directories(dir.path() / "inner" / "copy" / "sub");
            write_file(dir / "inner/copy/top.txt", "older top");
        }
        FileSender sender;
        FakeService fake(kChunk);
        sender.content = c.hostile ? hostile_stream() : tree_stream(dir.path() / "tree");
        sender.cut_at = c.cut_at;
        sender.announced = c.hostile ? sender.content.size() : UINT64_MAX;
        fake.on_message(std::ref(sender));
        auto requester = connect_to(fake);
        ASSERT_TRUE(requester);
        const Result r =
            requester->get_tree("srv/copy", (dir / "inner" / (c.existing ? "" : "copy")).string(), {});
        EXPECT_EQ(r.kind, ErrorKind::failed) << r.message;
        if (c.existing) {
            EXPECT_EQ(list_names(dir.path() / "inner" / "copy"), (std::vector<std::string>{"sub", "top.txt"}));
            EXPECT_EQ(read_file(dir / "inner/copy/top.txt"), "older top");
        } else {
            EXPECT_FALSE(fs::exists(dir.path() / "inner" / "copy"));
        }
        EXPECT_FALSE(fs::exists(dir.path() / "inner" / "evil.txt"));
        EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
        EXPECT_TRUE(dir.hidden_entries().empty());
    }
}

// A folder in which nothing can be made, root or not (the immutable flag),
// for as long as the object lives.
class Immutable {
public:
    explicit Immutable(const fs::path &folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
            int locked = flags_ | FS_IMMUTABLE_FL;
            held_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &locked) == 0;
        }
    }
    ~Immutable() {
        if (held_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    int flags_ = 0;
    bool held_ = false;
};

// The request of a tree retrieve leaves before its local side is made
// (the host lists the tree meanwhile). When that side cannot be made, the
// retrieve ends with the local reason and the host is told to drop it, and
// the next retrieve on the connection takes no chunk of the first one for
// its own.
TEST(Tree, RetrieveWhoseLocalSideCannotBeMadeEndsTheHostsTransfer) {
    ScratchDir dir;
    make_tree(dir.path() / "tree");
    fs::create_directories(dir.path() / "locked");
    const std::string content = tree_stream(dir.path() / "tree");
    std::optional<FileSender> sender;
    FakeService fake(kChunk);
    fake.on_message([&](FakeService &f, const Received &m) {
        if (m.channel == kRequestChannel && m.action == ZEM_RETRIEVE) {
            sender.emplace();
            sender->content = content;
        }
        if (sender) (*sender)(f, m);
    });
    auto requester = connect_to(fake);
    ASSERT_TRUE(requester);
    {
        const Immutable lock(dir.path() / "locked");
        if (!lock.held()) GTEST_SKIP() << "this file system has no immutable folders";
        const Result r = requester->get_tree("srv/tree", dir / "locked/copy", {});
        EXPECT_EQ(r.kind, ErrorKind::failed) << r.message;
        EXPECT_NE(r.message.find("cannot make a folder in"), std::string::npos) << r.message;
    }
    // The retrieve went out, and then the word to drop it.
    ASSERT_TRUE(fake.wait_for([](const auto &all) {
        const auto asked = select(all, kRequestChannel, ZEM_RETRIEVE);
        const auto dropped = select(all, kRequestChannel, ZEM_TERMINATE);
        return asked.size() == 1 && dropped.size() == 1 && dropped[0].request_id == asked[0].request_id;
    }));

    const Result again = requester->get_tree("srv/tree", dir / "locked/copy", {});
    ASSERT_TRUE(again) << again.message;
    EXPECT_EQ(snapshot(dir.path() / "locked" / "copy"), snapshot(dir.path() / "tree"));
    EXPECT_EQ(list_names(dir.path() / "locked"), std::vector<std::string>{"copy"});
}

TEST(Tree, OptionsThatOnlyFitFilesAreRefused) {
    ScratchDir dir;
    make_tree(dir.path() / "tree");
    FakeService fake(kChunk);
    auto requester = connect_to(fake);
    ASSERT_TRUE(requester);
    TransferOptions append, offset, gzl;
    append.append = true;
    offset.offset = 3;
    gzl.gzl = true;
    for (const TransferOptions &o : {append, offset, gzl}) {
        EXPECT_EQ(requester->put_tree(dir / "tree", "t", o).kind, ErrorKind::usage);
        EXPECT_EQ(requester->get_tree("t", dir / "copy", o).kind, ErrorKind::usage);
    }
    write_file(dir / "file", "x");
    EXPECT_EQ(requester->put_tree(dir / "file", "t", {}).kind, ErrorKind::usage);
    EXPECT_EQ(requester->get_tree("t", dir / "file", {}).kind, ErrorKind::usage);
    EXPECT_TRUE(fake.received().empty());
}

} // namespace
} // namespace zem::test
