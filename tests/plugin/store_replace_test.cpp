// A replacing store writes a part beside its target and only a whole store
// takes the target's name: however else it ends, the old file stays.
#include <sys/stat.h>

#include <cerrno>

#include <iterator>
#include <set>

#include "diskops/disk_operations.h"
#include "extensions/digest.h"
#include "plugin_fixture.h"

namespace zem::test {
namespace {

// Runs the store service with a buffer size of 16, which is why the tests send data in pieces of
// at most 16 bytes, such as "0123456789abcdef".
class StoreReplace : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        host.set_attrib("zem_buffer_size", "16");
        host.set_attrib("zem_window_size", "20");
        start_service();
    }
    // Builds one ZEM_STORE chunk for `remote`. final 0 means more chunks of the same request id
    // follow, and 1 means this is the last. With ZEM_FLAG_ATTRIBUTES in flags, `words` travels in
    // net_dir and carries settings such as "mode=0755 exact=1".
    Request chunk(int32_t id, const std::string &remote, const std::string &bytes, int32_t final,
                  int32_t flags = 0, const std::string &words = "")
    {
        Request r;
        r.request_id = id;
        r.action = ZEM_STORE;
        r.destination = remote;
        r.data.assign(bytes.begin(), bytes.end());
        r.final = final;
        r.flags = flags;
        r.net_dir = words;
        return r;
    }
    // The one reply a request gets.
    Message reply_to(const Request &r)
    {
        // Expects exactly one reply. With none, it returns an empty Message instead of indexing
        // the empty vector, so the caller's checks fail rather than crash.
        send_request(r);
        const auto replies = take(kReplies);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Message{} : replies[0];
    }
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        // Hidden part files are listed too, so comparing against a single name shows that no part
        // was left behind.
        for (const auto &entry : fs::directory_iterator(netdir)) found.insert(entry.path().filename().string());
        return found;
    }
    static mode_t mode_of(const fs::path &path)
    {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type
        // bits.
        return status.st_mode & 07777;
    }
};

TEST_F(StoreReplace, AStoreThatDoesNotCompleteLeavesTheOldFileAsItWas)
{
    // Every way a store can end before its final chunk: the requester drops
    // it, it goes idle, the service stops (last: nothing runs after it).
    enum class End { terminate, idle, teardown };
    // The cases use ids 8, 9 and 10.
    int32_t id = 7; // an id that went idle stays marked: each case has its own
    for (const End end : {End::terminate, End::idle, End::teardown}) {
        SCOPED_TRACE(static_cast<int>(end));
        ++id;
        write_file(netdir / "important.dat", "keep me");
        // The two acknowledged chunks of 16 and 4 bytes add up to the 20 bytes the part is
        // expected to hold once the store ends.
        ASSERT_EQ(reply_to(chunk(id, "important.dat", "0123456789abcdef", 0)).action, ZEM_ACK);
        ASSERT_EQ(reply_to(chunk(id, "important.dat", "ghij", 0)).action, ZEM_ACK);
        if (end == End::terminate) {
            Request terminate;
            terminate.request_id = id;
            terminate.action = ZEM_TERMINATE;
            send_request(terminate);
        } else if (end == End::idle) {
            // 180000 ms of host time, three minutes with no chunk, is enough for the store to go
            // idle.
            host.advance(180000);
        } else {
            stop_service();
        }
        // Whichever way the store ended, no entry for it is left in the table.
        EXPECT_EQ(table_size(), 0u);
        EXPECT_EQ(read_file(netdir / "important.dat"), "keep me");
        // What was acknowledged is kept for a resume.
        EXPECT_EQ(read_file(netdir / ".important.dat.zem-part"), "0123456789abcdefghij");
        // Removing the kept part means the next case starts with nothing kept from this one.
        fs::remove(netdir / ".important.dat.zem-part");
    }
}

TEST_F(StoreReplace, TheFinalChunkPutsTheWholeFileInPlaceAndLeavesNoPart)
{
    write_file(netdir / "f.bin", "old");
    const std::string content = pattern(100);
    store_file(3, "f.bin", content);
    EXPECT_EQ(read_file(netdir / "f.bin"), content);
    EXPECT_EQ(names(), (std::set<std::string>{"f.bin"}));

    // A store that was cut off and then done again afresh starts its part
    // anew: nothing of the first one reaches the file.
    ASSERT_EQ(reply_to(chunk(4, "f.bin", "XXXXXXXXXXXXXXXX", 0)).action, ZEM_ACK);
    Request terminate;
    terminate.request_id = 4;
    terminate.action = ZEM_TERMINATE;
    send_request(terminate);
    // The result being exactly "short", with no X left over, shows that the part of cut-off store
    // 4 was not continued.
    store_file(5, "f.bin", "short");
    EXPECT_EQ(read_file(netdir / "f.bin"), "short");
    EXPECT_EQ(names(), (std::set<std::string>{"f.bin"}));
}

TEST_F(StoreReplace, ConcurrentStoresOfOneNameEachEndWhole)
{
    // Two requesters store one name at the same time, chunk by chunk in
    // turn: the name ends holding one of them whole, never a mix, and
    // neither leaves a part behind.
    write_file(netdir / "shared.bin", "old");
    // Two different 96-byte contents give six 16-byte chunks each, with chunks sent at offsets 0,
    // 16, …, 80.
    const std::string a = pattern(16 * 6, 1), b = pattern(16 * 6, 2);
    for (size_t at = 0; at < a.size(); at += 16) {
        // final is 1 only at offset 80, where 80 + 16 equals 96.
        const int32_t final = at + 16 == a.size() ? 1 : 0;
        const Message ra = reply_to(chunk(11, "shared.bin", a.substr(at, 16), final));
        EXPECT_EQ(ra.action, ZEM_ACK);
        EXPECT_EQ(ra.final, final);
        // a's final chunk is sent before b's, so for a moment the name holds all of a, and none of
        // b's chunks so far.
        if (final) {
            EXPECT_EQ(read_file(netdir / "shared.bin"), a);
        }
        const Message rb = reply_to(chunk(12, "shared.bin", b.substr(at, 16), final));
        EXPECT_EQ(rb.action, ZEM_ACK);
        EXPECT_EQ(rb.final, final);
    }
    // b's final chunk came last, so b replaces a whole.
    EXPECT_EQ(read_file(netdir / "shared.bin"), b);
    EXPECT_EQ(names(), (std::set<std::string>{"shared.bin"}));
}

TEST_F(StoreReplace, LinksAndOtherFilesAtTheNameAreRefusedAndLeftAlone)
{
    write_file(root / "outside.txt", "secret");
    // The link points outside netdir, so storing through it would change outside.txt.
    fs::create_symlink(root / "outside.txt", netdir / "link");
    fs::create_directory(netdir / "folder");
    for (const char *name : {"link", "folder"}) {
        SCOPED_TRACE(name);
        const Message reply = reply_to(chunk(20, name, "data", 1));
        // A negative action is the refusal. The terminate that follows ends request 20 before the
        // same id is used for the next name.
        EXPECT_LT(reply.action, 0);
        Request terminate;
        terminate.request_id = 20;
        terminate.action = ZEM_TERMINATE;
        send_request(terminate);
    }
    EXPECT_EQ(read_file(root / "outside.txt"), "secret");
    EXPECT_TRUE(fs::is_symlink(netdir / "link"));
    EXPECT_EQ(names(), (std::set<std::string>{"link", "folder"}));
}

TEST_F(StoreReplace, LongNamesKeepTheirPartUnderAShortName)
{
    // A part named "." + name + ".zem-part" would be 1 + 250 + 9 = 260 characters, more than the
    // 255 that common Linux file systems allow for one name.
    const std::string name(250, 'n');
    write_file(netdir / name, "old");
    ASSERT_EQ(reply_to(chunk(30, name, "new", 0)).action, ZEM_ACK);
    Request terminate;
    terminate.request_id = 30;
    terminate.action = ZEM_TERMINATE;
    send_request(terminate);
    EXPECT_EQ(read_file(netdir / name), "old");
    const auto found = names();
    // The two entries are the untouched target and its part, whose name must begin with
    // ".zem-part-".
    ASSERT_EQ(found.size(), 2u);
    for (const std::string &entry : found)
        if (entry != name) {
            EXPECT_EQ(entry.rfind(".zem-part-", 0), 0u) << entry;
        }
    store_file(31, name, "new");
    EXPECT_EQ(read_file(netdir / name), "new");
}

TEST_F(StoreReplace, ModesOfNewAndReplacedFiles)
{
    // umask can only be read by setting it, so this sets 022 and then restores the returned value;
    // `mask` holds the process's own umask.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct Case {
        const char *what;
        const char *existing_mode; // null: no file before
        int32_t flags;
        const char *words;
        mode_t expected;
    };
    // For example, with a umask of 022, plain is 0666 & ~022 = 0644.
    const mode_t plain = 0666 & ~mask;
    // With exact=1 the source's mode is applied without the umask: 0647 stays 0647, where 0647 &
    // ~022 would give 0645. The set-id bits of 6755 are still dropped. Without exact, a replaced
    // file keeps its own mode.
    const Case cases[] = {
        {"new, no words", nullptr, 0, "", plain},
        {"new, the source's mode less the umask", nullptr, ZEM_FLAG_ATTRIBUTES, "mode=0755", 0755 & ~mask},
        {"new, private stays private", nullptr, ZEM_FLAG_ATTRIBUTES, "mode=0600", 0600},
        {"new, exact", nullptr, ZEM_FLAG_ATTRIBUTES, "mode=0647 exact=1", 0647},
        {"never a set-id bit", nullptr, ZEM_FLAG_ATTRIBUTES, "mode=6755 exact=1", 0755},
        {"replaced keeps its mode", "0600", ZEM_FLAG_ATTRIBUTES, "mode=0644", 0600},
        {"replaced keeps its mode without words", "0640", 0, "", 0640},
        {"replaced takes the source's with exact", "0600", ZEM_FLAG_ATTRIBUTES, "mode=0755 exact=1", 0755},
        {"words without the flag are ignored", nullptr, 0, "mode=0700 exact=1", plain},
        {"malformed mode is ignored", nullptr, ZEM_FLAG_ATTRIBUTES, "mode=0x755 exact=1", plain},
    };
    int32_t id = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = netdir / "m.bin";
        // Cases with a null existing_mode must start with no file at the name.
        fs::remove(target);
        if (c.existing_mode) {
            write_file(target, "old");
            ::chmod(target.c_str(), static_cast<mode_t>(std::stoi(c.existing_mode, nullptr, 8)));
        }
        // Each case is a whole store in one final chunk, with its own request id from 40 up.
        const Message reply = reply_to(chunk(id++, "m.bin", "data", 1, c.flags, c.words));
        EXPECT_EQ(reply.action, ZEM_ACK);
        EXPECT_EQ(read_file(target), "data");
        EXPECT_EQ(mode_of(target), c.expected);
    }
}

TEST_F(StoreReplace, ExactStoresKeepTheModificationTime)
{
    const Message reply = reply_to(chunk(50, "t.bin", "data", 1, ZEM_FLAG_ATTRIBUTES,
                                         "mode=0644 mtime=1234567890.500000000 exact=1"));
    EXPECT_EQ(reply.action, ZEM_ACK);
    struct stat status {};
    ASSERT_EQ(::stat((netdir / "t.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(status.st_mtim.tv_nsec, 500000000);
}

TEST_F(StoreReplace, AppendsStayInPlace)
{
    write_file(netdir / "log.txt", "line1\n");
    Request append = chunk(60, "log.txt", "line2\n", 1);
    // With offset set to 1 on an existing file, the test expects the bytes to be added to its end.
    append.offset = 1;
    EXPECT_EQ(reply_to(append).action, ZEM_ACK);
    // Written into the file itself, without a part.
    EXPECT_EQ(read_file(netdir / "log.txt"), "line1\nline2\n");
    EXPECT_EQ(names(), (std::set<std::string>{"log.txt"}));
}

// Adds helpers for stores that are cut off, leave a kept part and are later continued from it.
class StoreResume : public StoreReplace {
protected:
    // Leaves a kept part of `bytes` (16 a chunk) for the target.
    void interrupt(int32_t id, const std::string &remote, const std::string &bytes)
    {
        // The bytes go in 16-byte chunks, all with final 0, and the terminate then ends the store.
        // For example, 48 bytes are sent as three acknowledged chunks, and the part keeps all 48.
        for (size_t at = 0; at < bytes.size(); at += 16)
            ASSERT_EQ(reply_to(chunk(id, remote, bytes.substr(at, 16), 0)).action, ZEM_ACK);
        Request terminate;
        terminate.request_id = id;
        terminate.action = ZEM_TERMINATE;
        send_request(terminate);
    }
    // ZEM_DISK_USAGE with ZEM_FLAG_PART asks about the kept part of `remote` rather than the file
    // itself. The reply gives the part's length in total_size and "part=1" in net_dir.
    Request measure_part(int32_t id, const std::string &remote)
    {
        Request r;
        r.request_id = id;
        r.action = ZEM_DISK_USAGE;
        r.source = remote;
        r.flags = ZEM_FLAG_PART;
        return r;
    }
    // ZEM_FLAG_PART asks to continue the kept part, and total_size carries the byte of the part to
    // go on from. Every chunk of one resumed store repeats the same value, as the 32 below shows.
    Request resume_chunk(int32_t id, const std::string &remote, const std::string &bytes, uint64_t at,
                         int32_t final)
    {
        Request r = chunk(id, remote, bytes, final, ZEM_FLAG_PART);
        r.total_size = at;
        return r;
    }
};

TEST_F(StoreResume, AStoreGoesOnWithTheKeptPartAndPutsItInPlaceWhenWhole)
{
    write_file(netdir / "big.bin", "the old version");
    // 80 bytes in five 16-byte chunks; interrupt keeps the first 48 in the part.
    const std::string content = pattern(16 * 5, 3);
    interrupt(70, "big.bin", content.substr(0, 48));

    const Message measured = reply_to(measure_part(71, "big.bin"));
    EXPECT_EQ(measured.action, ZEM_DISK_USAGE);
    EXPECT_EQ(measured.total_size, 48u);
    EXPECT_EQ(measured.net_dir, "part=1");
    EXPECT_EQ(read_file(netdir / "big.bin"), "the old version");
    // With the digest flag the reply tells what the part holds.
    Request checked = measure_part(74, "big.bin");
    checked.flags |= ZEM_FLAG_DIGEST;
    zem::Digest digest;
    ASSERT_TRUE(digest.start(zem::DigestAlgorithm::xxh3_128));
    // The digest covers only the 48 kept bytes, the same as the part.
    digest.update(content.data(), 48);
    EXPECT_EQ(reply_to(checked).net_dir, "part=1 digest=" + std::string(digest.finish().view()));

    // Going on from byte 32 cuts off what the part holds past it.
    ASSERT_EQ(reply_to(resume_chunk(72, "big.bin", content.substr(32, 16), 32, 0)).action, ZEM_ACK);
    ASSERT_EQ(reply_to(resume_chunk(72, "big.bin", content.substr(48, 16), 32, 0)).action, ZEM_ACK);
    const Message last = reply_to(resume_chunk(72, "big.bin", content.substr(64, 16), 32, 1));
    EXPECT_EQ(last.action, ZEM_ACK);
    EXPECT_EQ(last.final, 1);
    EXPECT_EQ(read_file(netdir / "big.bin"), content);
    EXPECT_EQ(names(), (std::set<std::string>{"big.bin"}));
    // Nothing is kept once the store is whole.
    EXPECT_EQ(reply_to(measure_part(73, "big.bin")).action, ZEM_NOT_FOUND);
}

TEST_F(StoreResume, APartThatCannotBeContinuedIsAnsweredWithItsCause)
{
    // short.bin's part holds 16 bytes, so continuing from byte 17 asks for more than it has.
    interrupt(80, "short.bin", pattern(16, 4));
    struct Case {
        const char *what;
        const char *remote;
        uint64_t at;
        int cause;
    };
    const Case cases[] = {
        {"no part kept", "none.bin", 0, ENOENT},
        {"part shorter than asked", "short.bin", 17, ERANGE},
    };
    int32_t id = 81;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Message first = reply_to(resume_chunk(id, c.remote, "0123456789abcdef", c.at, 0));
        EXPECT_EQ(first.action, ZEM_OP_FAILED);
        // The reply carries the errno-style cause in its offset field.
        EXPECT_EQ(first.offset, c.cause);
        // The rest of that store is refused too, and its final chunk ends it.
        const Message last = reply_to(resume_chunk(id, c.remote, "x", c.at, 1));
        EXPECT_LT(last.action, 0);
        EXPECT_EQ(last.final, 1);
        EXPECT_FALSE(fs::exists(netdir / c.remote));
        ++id;
    }
    EXPECT_EQ(read_file(netdir / ".short.bin.zem-part"), pattern(16, 4)) << "a refused resume keeps the part";
}

TEST_F(StoreResume, KeptPartsGoAfterTheSetting)
{
    // A setting of one hour: the part is still there after 59 minutes, and gone after 61.
    host.set_attrib("zem_part_keep_hours", "1");
    interrupt(90, "kept.bin", pattern(16, 5));
    host.advance(59 * 60000);
    EXPECT_TRUE(fs::exists(netdir / ".kept.bin.zem-part"));
    host.advance(2 * 60000);
    EXPECT_FALSE(fs::exists(netdir / ".kept.bin.zem-part"));
    // Removing the part is reported once, with that code.
    EXPECT_EQ(host.reports_with(-51964).size(), 1u);
}

} // namespace
} // namespace zem::test
