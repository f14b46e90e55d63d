// Stores: chunking, the window, the flags, and negative acknowledgements.
#include "test_support.h"

#include "extensions/digest.h"
#include "wire/zem_request_data.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <deque>

namespace zem::test {
namespace {

// Hashes the whole string with xxh3-128 and returns the finished digest as a string, the form the
// expected digest words of a store's final chunk are built from.
std::string xxh3_of(const std::string &bytes) {
    Digest digest;
    digest.start(DigestAlgorithm::xxh3_128);
    digest.update(bytes.data(), bytes.size());
    return std::string(digest.finish().view());
}

// Acknowledges store chunks as the service does, but only when the
// requester has gone quiet (or sent the final chunk), so that a requester
// that does not wait for its window shows more chunks outstanding.
struct LazyAcker {
    // Chunks received and not yet acknowledged, in arrival order; flush answers them in that same
    // order.
    std::deque<Received> pending;
    // The largest number of chunks ever pending at once; the store tests compare it with the
    // window they expect.
    std::atomic<int> most_outstanding{0};

    void install(FakeService &fake) {
        fake.on_message([this](FakeService &f, const Received &m) {
            // Only store chunks on the request channel are held; anything else gets no
            // acknowledgement from this handler.
            if (m.channel != kRequestChannel || m.action != ZEM_STORE) return;
            pending.push_back(m);
            if (static_cast<int>(pending.size()) > most_outstanding) most_outstanding = static_cast<int>(pending.size());
            // A final chunk releases every pending acknowledgement at once rather than waiting out
            // the idle delay.
            if (m.final) flush(f);
        });
        // After 20 ms without messages everything pending is acknowledged, so a requester that
        // stops at its window moves on and the peak equals that window.
        fake.on_idle(std::chrono::milliseconds(20), [this](FakeService &f) { flush(f); });
    }
    void flush(FakeService &f) {
        // Each acknowledgement echoes the final flag of the chunk it answers.
        for (const auto &m : pending) f.reply(m.request_id, ZEM_ACK, m.final);
        pending.clear();
    }
};

// With window 0 the requester adopts the host's announced 5, and the lazy acker sees exactly five
// chunks in flight while twelve are sent.
TEST(Store, WithoutAWindowOfItsOwnTheRequesterTakesTheHostsOrOneMebibyteInFlight) {
    constexpr int kLarge = 256 * 1024;
    ScratchDir dir;
    write_file(dir / "a.bin", pattern(12 * kLarge));
    LazyAcker acker;
    FakeService fake(kLarge, 5);
    acker.install(fake);
    auto requester = connect_to(fake, 0);
    ASSERT_TRUE(requester);
    EXPECT_EQ(requester->window(), 5);
    ASSERT_TRUE(requester->put_file(dir / "a.bin", "a.bin", {}));
    EXPECT_EQ(acker.most_outstanding.load(), 5);

    // Small chunks: as many as keep 1 MiB in flight. A host announcing an
    // absurd window gets a bounded one.
    const struct {
        int chunk, announced, window;
    } cases[] = {{7168, 20, 147}, {kChunk, 5, 16384}, {kLarge, 20, 20},
                 {1024 * 1024, 1, 1}, {kChunk, 2147483647, 65536}, {1, 20, 65536}};
    // The expected windows fit the larger of the announced window and the chunk count that fills 1
    // MiB, capped at 65536. For example, 1048576 / 7168 = 146.3 rounds up to 147. Chunks of 256
    // KiB need only 4, so the announced 20 stays. One-byte chunks would need 1048576 and are held
    // to 65536.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.chunk) + " B chunks, window " + std::to_string(c.announced));
        FakeService host(c.chunk, c.announced);
        auto connected = connect_to(host, 0);
        ASSERT_TRUE(connected);
        EXPECT_EQ(connected->window(), c.window);
    }
}

// A file's permission bits as a store's first chunk carries them.
std::string mode_of(const std::filesystem::path &path) {
    // Only the nine permission bits are kept and printed as four octal digits, so mode 0644 gives
    // "0644"; eight bytes hold the digits and the terminator.
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 0777));
    return text;
}

TEST(Store, SendsTheFileInWholeChunksWithinTheWindow) {
    // The sizes cover an empty file, exactly one chunk, and eleven chunks whose last holds 5
    // bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{kChunk}, std::size_t{10 * kChunk + 5}}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        ScratchDir dir;
        const std::string content = pattern(size);
        write_file(dir / "a.bin", content);
        LazyAcker acker;
        FakeService fake(kChunk);
        acker.install(fake);
        auto requester = connect_to(fake, 3);
        ASSERT_TRUE(requester);

        const Result r = requester->put_file(dir / "a.bin", "remote/a.bin", {});
        ASSERT_TRUE(r) << r.message;
        EXPECT_EQ(r.bytes, size);

        const auto chunks = select(fake.received(), kRequestChannel, ZEM_STORE);
        // An empty file still sends one chunk, which is final; otherwise the count rounds up, so
        // 10 * kChunk + 5 bytes gives 11.
        const std::size_t expected_chunks = size == 0 ? 1 : (size + kChunk - 1) / kChunk;
        ASSERT_EQ(chunks.size(), expected_chunks);
        std::string stored;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const auto &c = chunks[i];
            // Every chunk shares the first chunk's request id: one store is one request.
            EXPECT_EQ(c.request_id, chunks[0].request_id);
            EXPECT_EQ(c.final, i + 1 == chunks.size() ? 1 : 0) << "chunk " << i;
            EXPECT_EQ(c.destination, "remote/a.bin");
            EXPECT_EQ(c.source, dir / "a.bin");
            // The offset stays 0 because no append or offset option is given.
            EXPECT_EQ(c.offset, 0);
            // Every chunk after the first says it continues a store.
            EXPECT_EQ(c.flags, ZEM_FLAG_DIGEST | ZEM_FLAG_ATTRIBUTES | (i == 0 ? 0 : ZEM_FLAG_CONTINUES));
            // The first chunk carries the file's permission bits, the final
            // one the digest of all the bytes.
            std::string words = i == 0 ? "mode=" + mode_of(dir / "a.bin") : "";
            // A file of one chunk carries both words on that chunk, joined by one space.
            if (i + 1 == chunks.size()) words += (words.empty() ? "" : " ") + ("digest=" + xxh3_of(content));
            EXPECT_EQ(c.net_dir, words) << "chunk " << i;
            // Only the last chunk may be shorter than kChunk.
            if (i + 1 < chunks.size()) {
                EXPECT_EQ(c.length, kChunk);
            }
            stored.append(c.data.begin(), c.data.end());
        }
        EXPECT_EQ(stored, content);
        // The window of 3 is never exceeded, and with at least three chunks it is filled.
        EXPECT_LE(acker.most_outstanding.load(), 3);
        if (expected_chunks >= 3) {
            EXPECT_EQ(acker.most_outstanding.load(), 3);
        }
    }
}

TEST(Store, NegativeAcknowledgementEndsItAndDropsTheRequest) {
    struct Case {
        int code;
        ErrorKind kind;
    };
    // Each code pairs with the error kind the requester must report; the last two codes both end
    // in failed.
    for (const Case c : {Case{-46, ErrorKind::no_space}, Case{-47, ErrorKind::not_found},
                         Case{-51979, ErrorKind::failed}, Case{-45, ErrorKind::failed}}) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        ScratchDir dir;
        write_file(dir / "a.bin", pattern(20 * kChunk));
        // Counts the store chunks this handler has answered, so the third one receives the failing
        // code.
        int seen = 0;
        FakeService fake(kChunk);
        fake.on_message([&seen, code = c.code](FakeService &f, const Received &m) {
            if (m.action != ZEM_STORE) return;
            // The third chunk fails; the host keeps answering the rest.
            f.reply(m.request_id, ++seen == 3 ? code : ZEM_ACK, 0);
        });
        auto requester = connect_to(fake, 4);
        ASSERT_TRUE(requester);
        const Result r = requester->put_file(dir / "a.bin", "a.bin", {});
        EXPECT_EQ(r.kind, c.kind) << r.message;
        // The failure message must name the file being stored.
        EXPECT_NE(r.message.find("a.bin"), std::string::npos) << r.message;
        const std::int32_t id = requester->last_request_id();
        // A failed store must be followed by a terminate carrying the same request id.
        EXPECT_TRUE(fake.wait_for([&](const auto &all) {
            for (const auto &m : select(all, kRequestChannel, ZEM_TERMINATE))
                if (m.request_id == id) return true;
            return false;
        })) << "no terminate for the failed store";
        // Nothing past the window that was open when the failure came.
        EXPECT_LE(select(fake.received(), kRequestChannel, ZEM_STORE).size(), 3u + 4u);
    }
}

TEST(Store, FinalChunkRefusedIsAFailure) {
    ScratchDir dir;
    write_file(dir / "a.bin", pattern(3 * kChunk + 1));
    FakeService fake(kChunk);
    fake.on_message([](FakeService &f, const Received &m) {
        // Every chunk but the final one is acknowledged; the final one gets -46, so the earlier
        // acknowledgements do not make the store succeed.
        if (m.action == ZEM_STORE) f.reply(m.request_id, m.final ? -46 : ZEM_ACK, m.final);
    });
    auto requester = connect_to(fake);
    ASSERT_TRUE(requester);
    const Result r = requester->put_file(dir / "a.bin", "a.bin", {});
    EXPECT_EQ(r.kind, ErrorKind::no_space) << r.message;
}

TEST(Store, AppendOffsetAndResumeChooseWhatIsSent) {
    ScratchDir dir;
    const std::string content = pattern(5 * kChunk + 3);
    write_file(dir / "a.bin", content);
    // Length of the part the host claims to keep: two whole chunks plus one byte.
    const std::uint64_t kept = 2 * kChunk + 1;
    const std::string true_start = "part=1 digest=" + xxh3_of(content.substr(0, kept));
    // Digest of kept bytes made by pattern(kept, 9), used as a kept part whose content differs
    // from the local file's start.
    const std::string other_start = "part=1 digest=" + xxh3_of(pattern(kept, 9));

    struct Case {
        const char *name;
        TransferOptions options;
        std::uint64_t part_size; // what a measure of the kept part is answered with
        std::string words;       // and the words of that answer
        std::size_t from;        // the first local byte sent
        bool appends;            // offset set: the host appends to its file
        bool continues_part;     // ZEM_FLAG_PART: the chunks go on with the host's part
        bool notice;             // zem says why it starts from the beginning
    };
    TransferOptions append, offset, resume;
    append.append = true;
    offset.offset = 70;
    resume.resume = true;
    // Only a resume whose kept part matches in length and digest starts mid-file and sets
    // ZEM_FLAG_PART. Every other resume falls back to byte 0 with one notice, and append and
    // offset are the cases that set a nonzero offset.
    const Case cases[] = {
        {"replace", {}, 0, "", 0, false, false, false},
        {"append", append, 0, "", 0, true, false, false},
        {"offset", offset, 0, "", 70, true, false, false},
        {"resume of a true start", resume, kept, true_start, kept, false, true, false},
        {"resume of a part that differs", resume, kept, other_start, 0, false, false, true},
        {"resume of a part longer than the file", resume, content.size() + 1, true_start, 0, false, false, true},
        {"resume with a host that keeps no parts", resume, kept, "", 0, false, false, true},
        {"resume with nothing kept", resume, UINT64_MAX, "", 0, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeService fake(kChunk);
        fake.on_message([&c](FakeService &f, const Received &m) {
            if (m.action == ZEM_STORE) f.reply(m.request_id, ZEM_ACK, m.final);
            // Measures are answered with the case's part size and words; UINT64_MAX in part_size
            // makes the host report nothing kept.
            if (m.action == ZEM_DISK_USAGE) {
                EXPECT_TRUE(m.flags & ZEM_FLAG_QUIET);
                // A measure asking whether the destination is a folder gets not found with
                // ENOTDIR, so every case stores to a.bin itself.
                if (m.flags & ZEM_FLAG_DIRECTORY) // not a folder
                    f.reply(m.request_id, ZEM_NOT_FOUND, 0, 0, ENOTDIR);
                else if (c.part_size == UINT64_MAX)
                    f.reply(m.request_id, ZEM_NOT_FOUND, 0);
                else
                    f.reply(m.request_id, ZEM_DISK_USAGE, 0, c.part_size, 0, c.words);
            }
        });
        auto requester = connect_to(fake);
        ASSERT_TRUE(requester);
        TransferOptions options = c.options;
        std::vector<std::string> notices;
        // Notices are collected so that each case can count them.
        options.notice = [&notices](const std::string &text) { notices.push_back(text); };
        const Result r = requester->put_file(dir / "a.bin", "a.bin", options);
        ASSERT_TRUE(r) << r.message;
        std::string sent;
        const auto chunks = select(fake.received(), kRequestChannel, ZEM_STORE);
        ASSERT_FALSE(chunks.empty());
        for (const auto &m : chunks) {
            sent.append(m.data.begin(), m.data.end());
            EXPECT_EQ(m.offset != 0, c.appends);
            EXPECT_EQ((m.flags & ZEM_FLAG_PART) != 0, c.continues_part);
        }
        // Only a continued part announces the kept length as total_size on the first chunk;
        // otherwise it is 0.
        EXPECT_EQ(chunks.front().total_size, c.continues_part ? kept : 0);
        EXPECT_EQ(sent, content.substr(c.from));
        // r.bytes counts only what was sent: for a true resume, 5 * kChunk + 3 - kept = 3 * kChunk
        // + 2 bytes.
        EXPECT_EQ(r.bytes, content.size() - c.from);
        EXPECT_EQ(notices.size(), c.notice ? 1u : 0u);
    }
}

// A folder on the host receives the file under its own name: the host's
// "is a folder" sends it there, and so does a folder found before a resume.
TEST(Store, AnExistingRemoteFolderReceivesTheFileUnderItsName) {
    ScratchDir dir;
    write_file(dir / "a.bin", pattern(3 * kChunk));
    for (const bool resume : {false, true}) {
        SCOPED_TRACE(resume ? "--resume" : "plain");
        FakeService fake(kChunk);
        fake.on_message([](FakeService &f, const Received &m) {
            // A store to the folder itself is refused with EISDIR, after which the requester
            // stores under up/a.bin.
            if (m.action == ZEM_STORE && m.destination == "up") f.reply(m.request_id, -51979, 0, 0, EISDIR);
            if (m.action == ZEM_STORE && m.destination == "up/a.bin") f.reply(m.request_id, ZEM_ACK, m.final);
            // With resume the folder is found first by a directory measure, and no part is found
            // under it, so the store starts from byte 0.
            if (m.action == ZEM_DISK_USAGE && m.source == "up" && (m.flags & ZEM_FLAG_DIRECTORY))
                f.reply(m.request_id, ZEM_DISK_USAGE, 0, 4096);
            if (m.action == ZEM_DISK_USAGE && m.source == "up/a.bin") f.reply(m.request_id, ZEM_NOT_FOUND, 0);
        });
        auto requester = connect_to(fake);
        ASSERT_TRUE(requester);
        TransferOptions options;
        options.resume = resume;
        const Result r = requester->put_file(dir / "a.bin", "up", options);
        ASSERT_TRUE(r) << r.message;
        // r.where reports the destination actually written, not the path given.
        EXPECT_EQ(r.where, "up/a.bin");
        EXPECT_EQ(r.bytes, 3u * kChunk);
    }
}

TEST(Store, RequestFlagsFollowTheOptions) {
    ScratchDir dir;
    // A one-byte file fits in one chunk, so that single chunk carries every flag at once.
    write_file(dir / "a.bin", "x");
    FakeService fake(kChunk);
    fake.on_message([](FakeService &f, const Received &m) {
        if (m.action == ZEM_STORE) f.reply(m.request_id, ZEM_ACK, m.final);
    });
    auto requester = connect_to(fake);
    ASSERT_TRUE(requester);
    TransferOptions options;
    options.quiet = options.local_paths = options.temp_base = true;
    ASSERT_TRUE(requester->put_file(dir / "a.bin", "/abs/a.bin", options));
    const auto chunks = select(fake.received(), kRequestChannel, ZEM_STORE);
    ASSERT_EQ(chunks.size(), 1u);
    // Each option adds its own flag to the digest and attribute flags that every store carries.
    EXPECT_EQ(chunks[0].flags,
              ZEM_FLAG_QUIET | ZEM_FLAG_LOCAL_PATH | ZEM_FLAG_TEMP_BASE | ZEM_FLAG_DIGEST | ZEM_FLAG_ATTRIBUTES);
    EXPECT_EQ(chunks[0].destination, "/abs/a.bin");

    // A remote path ending in '/' names a directory that receives the local name.
    ASSERT_TRUE(requester->put_file(dir / "a.bin", "inbox/", {}));
    EXPECT_EQ(select(fake.received(), kRequestChannel, ZEM_STORE).back().destination, "inbox/a.bin");
}

TEST(Store, LocalProblemsAreReportedBeforeAnythingIsSent) {
    ScratchDir dir;
    FakeService fake(kChunk);
    auto requester = connect_to(fake);
    ASSERT_TRUE(requester);
    // A missing file gives not_found, a directory gives usage, and an offset of 4 into a
    // three-byte file gives usage.
    EXPECT_EQ(requester->put_file(dir / "missing", "x", {}).kind, ErrorKind::not_found);
    EXPECT_EQ(requester->put_file(dir.path().string(), "x", {}).kind, ErrorKind::usage);
    write_file(dir / "a.bin", "abc");
    TransferOptions beyond;
    beyond.offset = 4;
    EXPECT_EQ(requester->put_file(dir / "a.bin", "x", beyond).kind, ErrorKind::usage);
    // None of these three calls reached the host.
    EXPECT_TRUE(fake.received().empty());
}

} // namespace
} // namespace zem::test
