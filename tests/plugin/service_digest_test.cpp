// The end-to-end digest (ZEM_FLAG_DIGEST): a retrieve that asks for it gets
// the digest of what was sent in its final chunk (and of what came before
// its offset in the first); a store that asks for it is checked before it
// completes. Without the flag nothing changes on the wire.
#include "extensions/digest.h"
#include "plugin_fixture.h"

namespace zem::test {
namespace {

std::string digest_text(DigestAlgorithm algorithm, const std::string &bytes)
{
    Digest digest;
    EXPECT_TRUE(digest.start(algorithm));
    digest.update(bytes.data(), bytes.size());
    return std::string(digest.finish().view());
}

class Digests : public PluginTest {
protected:
    void start_with(int buffer, int window)
    {
        host.set_attrib("zem_buffer_size", std::to_string(buffer));
        host.set_attrib("zem_window_size", std::to_string(window));
        start_service();
    }
    // Retrieves with acknowledgements until the final chunk; every chunk.
    std::vector<Message> retrieve_chunks(const Request &request)
    {
        send_request(request);
        std::vector<Message> all;
        for (;;) {
            const auto chunks = take(kData);
            if (chunks.empty()) break;
            all.insert(all.end(), chunks.begin(), chunks.end());
            if (chunks.back().final) break;
            for (size_t i = 0; i < chunks.size(); ++i) send_ack(request.request_id);
        }
        return all;
    }
    static std::string data_of(const std::vector<Message> &chunks)
    {
        std::string bytes;
        for (const Message &c : chunks) bytes.append(c.data.begin(), c.data.end());
        return bytes;
    }
    // Sends content as store chunks of B; the final chunk gets final_net_dir
    // and final_flags. The reply to the final chunk.
    Message store_with(int32_t id, const std::string &remote, const std::string &content, int32_t flags,
                       const std::string &final_net_dir, int32_t final_flags)
    {
        size_t position = 0;
        for (;;) {
            Request chunk = next_store_chunk(id, remote, content, &position);
            chunk.flags = chunk.final ? final_flags : flags;
            if (chunk.final) chunk.net_dir = final_net_dir;
            send_request(chunk);
            const auto replies = take(kReplies);
            EXPECT_EQ(replies.size(), 1u);
            if (replies.empty()) return {};
            if (chunk.final) return replies[0];
            EXPECT_EQ(replies[0].action, ZEM_ACK);
        }
    }
};

TEST_F(Digests, RetrieveCarriesTheDigestInItsFinalChunkOnly)
{
    start_with(16, 20);
    struct Case {
        size_t size;
        int32_t flags;
        DigestAlgorithm algorithm;
    };
    // Chunk shapes: a short last chunk, a whole one followed by an empty
    // final one, a single chunk, an empty file; both algorithms.
    const Case cases[] = {{33, ZEM_FLAG_DIGEST, DigestAlgorithm::xxh3_128},
                          {32, ZEM_FLAG_DIGEST, DigestAlgorithm::xxh3_128},
                          {5, ZEM_FLAG_DIGEST | ZEM_FLAG_DIGEST_SHA256, DigestAlgorithm::sha256},
                          {0, ZEM_FLAG_DIGEST | ZEM_FLAG_DIGEST_SHA256, DigestAlgorithm::sha256}};
    int32_t id = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + digest_name(c.algorithm));
        const std::string content = pattern(c.size, static_cast<unsigned>(c.size) + 3);
        write_file(netdir / "d.bin", content);
        Request request;
        request.request_id = ++id;
        request.action = ZEM_RETRIEVE;
        request.flags = c.flags;
        request.source = "d.bin";
        request.net_dir = "/requester/dir";
        const auto chunks = retrieve_chunks(request);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(data_of(chunks), content);
        for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].net_dir, "/requester/dir");
        EXPECT_EQ(chunks.back().final, 1);
        EXPECT_EQ(chunks.back().net_dir, "digest=" + digest_text(c.algorithm, content));
        EXPECT_EQ(chunks.back().wire_size % 4, 0u);
    }
}

TEST_F(Digests, RetrieveWithoutTheFlagCarriesNoWords)
{
    // A requester of the original protocol gets its own net_dir back, as
    // before; the golden wire tests hold the exact bytes.
    start_with(16, 20);
    write_file(netdir / "plain.bin", pattern(40, 9));
    Request request;
    request.request_id = 7;
    request.action = ZEM_RETRIEVE;
    request.source = "plain.bin";
    request.net_dir = "/requester/dir";
    request.offset = 3; // no prefix either
    const auto chunks = retrieve_chunks(request);
    ASSERT_EQ(chunks.size(), 3u);
    for (const Message &chunk : chunks) EXPECT_EQ(chunk.net_dir, "/requester/dir");
}

TEST_F(Digests, RetrieveFromAnOffsetCarriesThePrefixInItsFirstChunk)
{
    start_with(16, 20);
    const std::string content = pattern(50, 2);
    write_file(netdir / "o.bin", content);
    struct Case {
        int32_t offset;
        size_t chunks;
    };
    int32_t id = 30;
    // Several chunks (prefix first, digest last), and one chunk that
    // carries both words.
    for (const Case c : {Case{10, 3}, Case{45, 1}}) {
        SCOPED_TRACE(c.offset);
        Request request;
        request.request_id = ++id;
        request.action = ZEM_RETRIEVE;
        request.flags = ZEM_FLAG_DIGEST;
        request.source = "o.bin";
        request.offset = c.offset;
        const auto chunks = retrieve_chunks(request);
        ASSERT_EQ(chunks.size(), c.chunks);
        const std::string prefix = "prefix=" + digest_text(DigestAlgorithm::xxh3_128, content.substr(0, c.offset));
        const std::string digest =
            "digest=" + digest_text(DigestAlgorithm::xxh3_128, content.substr(static_cast<size_t>(c.offset)));
        EXPECT_EQ(data_of(chunks), content.substr(static_cast<size_t>(c.offset)));
        if (c.chunks == 1) {
            EXPECT_EQ(chunks[0].net_dir, prefix + " " + digest);
        } else {
            EXPECT_EQ(chunks.front().net_dir, prefix);
            EXPECT_EQ(chunks[1].net_dir, "");
            EXPECT_EQ(chunks.back().net_dir, digest);
        }
    }
}

TEST_F(Digests, RepeatedRetrieveIsDigestedAnew)
{
    // After a whole pass, the same transfer may read the file again: its
    // digest covers that pass alone.
    start_with(16, 20);
    const std::string content = pattern(20, 4);
    write_file(netdir / "again.bin", content);
    Request request;
    request.request_id = 40;
    request.action = ZEM_PREPARE;
    request.flags = ZEM_FLAG_DIGEST;
    request.source = "again.bin";
    send_request(request);
    request.action = ZEM_RETRIEVE;
    for (int pass = 0; pass < 2; ++pass) {
        const auto chunks = retrieve_chunks(request);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.back().net_dir, "digest=" + digest_text(DigestAlgorithm::xxh3_128, content)) << pass;
    }
}

TEST_F(Digests, TreeRetrieveDigestsItsStream)
{
    start_with(4096, 20);
    write_file(netdir / "tree/a.txt", "alpha");
    write_file(netdir / "tree/sub/b.bin", pattern(9000, 6));
    Request request;
    request.request_id = 50;
    request.action = ZEM_RETRIEVE;
    request.flags = ZEM_FLAG_DIRECTORY | ZEM_FLAG_DIGEST | ZEM_FLAG_DIGEST_SHA256;
    request.source = "tree";
    const auto chunks = retrieve_chunks(request);
    ASSERT_GT(chunks.size(), 2u);
    EXPECT_EQ(chunks.back().net_dir, "digest=" + digest_text(DigestAlgorithm::sha256, data_of(chunks)));
}

TEST_F(Digests, StoreIsCheckedBeforeItCompletes)
{
    start_with(16, 20);
    const std::string content = pattern(40, 8);
    const std::string right = "digest=" + digest_text(DigestAlgorithm::xxh3_128, content);
    std::string flipped = content;
    flipped[20] ^= 0x01;
    const std::string wrong = "digest=" + digest_text(DigestAlgorithm::xxh3_128, flipped);
    struct Case {
        const char *name;
        int32_t first_flags, final_flags;
        std::string final_net_dir;
        int32_t answer;
    };
    const Case cases[] = {
        {"matching digest", ZEM_FLAG_DIGEST, ZEM_FLAG_DIGEST, "/requester " + right, ZEM_ACK},
        {"wrong digest", ZEM_FLAG_DIGEST, ZEM_FLAG_DIGEST, wrong, ZEM_RC_DIGEST_MISMATCH},
        {"no digest word", ZEM_FLAG_DIGEST, ZEM_FLAG_DIGEST, "/requester", ZEM_RC_DIGEST_MISMATCH},
        {"digest given twice", ZEM_FLAG_DIGEST, ZEM_FLAG_DIGEST, right + " " + right, ZEM_RC_DIGEST_MISMATCH},
        {"upper-case name", ZEM_FLAG_DIGEST, ZEM_FLAG_DIGEST,
         "digest=XXH3:" + std::string(right.substr(12)), ZEM_RC_DIGEST_MISMATCH},
        {"other algorithm", ZEM_FLAG_DIGEST, ZEM_FLAG_DIGEST,
         "digest=" + digest_text(DigestAlgorithm::sha256, content), ZEM_RC_DIGEST_MISMATCH},
        // The first record decides: a final chunk cannot turn the check off
        // or on.
        {"flag dropped later", ZEM_FLAG_DIGEST, 0, "", ZEM_RC_DIGEST_MISMATCH},
        {"flag added later", 0, ZEM_FLAG_DIGEST, wrong, ZEM_ACK},
    };
    int32_t id = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(netdir / "s.bin", "old content");
        host.clear_reports();
        const Message reply = store_with(++id, "s.bin", content, c.first_flags, c.final_net_dir, c.final_flags);
        EXPECT_EQ(reply.action, c.answer);
        EXPECT_EQ(reply.final, 1);
        EXPECT_EQ(table_size(), 0u);
        if (c.answer == ZEM_ACK) {
            // A checked store says so; an unchecked one answers as before.
            EXPECT_EQ(reply.flags, c.first_flags & ZEM_FLAG_DIGEST ? ZEM_FLAG_DIGEST : 0);
            EXPECT_EQ(read_file(netdir / "s.bin"), content);
        } else {
            EXPECT_EQ(reply.flags, 0);
            const auto reports = host.reports_with(ZEM_RC_DIGEST_MISMATCH);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_NE(reports[0].text.find("s.bin"), std::string::npos) << reports[0].text;
            // Bytes that failed their check never replace the file, and
            // nothing of them is kept for a resume.
            EXPECT_EQ(read_file(netdir / "s.bin"), "old content");
            EXPECT_FALSE(fs::exists(netdir / ".s.bin.zem-part"));
        }
    }
}

TEST_F(Digests, TreeStoreChecksEveryChunkBeforeItsFilesGoInPlace)
{
    // Enough files that the first batch of them is put in place long
    // before the final chunk, so that a check at the end comes too late.
    start_with(4096, 20);
    for (int i = 0; i < 90; ++i) write_file(netdir / "src" / ("f" + std::to_string(100 + i)), pattern(100, i));
    Request request;
    request.request_id = 80;
    request.action = ZEM_RETRIEVE;
    request.flags = ZEM_FLAG_DIRECTORY;
    request.source = "src";
    const std::string stream = data_of(retrieve_chunks(request));
    // A byte of the tenth file changed on the way; the requester's digests
    // are of the bytes it read.
    const size_t at = stream.find(pattern(100, 10));
    ASSERT_NE(at, std::string::npos);
    std::string changed = stream;
    changed[at + 50] ^= 0x01;
    const size_t bad_chunk = (at + 50) / 4096;
    ASSERT_GT(stream.size() / 4096, bad_chunk + 10);

    struct Case {
        const char *name;
        const std::string *sent;
        bool words_in_middle; // false: only the final chunk carries a digest
        bool whole;
    };
    const Case cases[] = {{"untouched", &stream, true, true},
                          {"changed byte", &changed, true, false},
                          {"digest in the final chunk only", &stream, false, false}};
    int32_t id = 80;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = netdir / ("copy" + std::to_string(id));
        write_file(copy / "f110", "the old tenth file");
        host.clear_reports();
        ++id;
        Digest digest;
        ASSERT_TRUE(digest.start(DigestAlgorithm::xxh3_128));
        Message last;
        size_t chunks = 0;
        for (size_t position = 0; position < stream.size();) {
            const size_t from = position;
            Request chunk = next_store_chunk(id, copy.filename().string(), *c.sent, &position,
                                             ZEM_FLAG_DIRECTORY | ZEM_FLAG_DIGEST);
            digest.update(stream.data() + from, position - from);
            DigestText so_far;
            ASSERT_TRUE(digest.so_far(so_far));
            if (c.words_in_middle || chunk.final) chunk.net_dir = "digest=" + std::string(so_far.view());
            send_request(chunk);
            const auto replies = take(kReplies);
            ASSERT_EQ(replies.size(), 1u);
            last = replies[0];
            ++chunks;
            if (last.final) break;
        }
        EXPECT_EQ(last.final, 1);
        EXPECT_EQ(table_size(), 0u);
        if (c.whole) {
            EXPECT_EQ(last.action, ZEM_ACK);
            for (int i = 0; i < 90; ++i) EXPECT_EQ(read_file(copy / ("f" + std::to_string(100 + i))), pattern(100, i));
            continue;
        }
        EXPECT_EQ(last.action, ZEM_RC_DIGEST_MISMATCH);
        EXPECT_EQ(host.reports_with(ZEM_RC_DIGEST_MISMATCH).size(), 1u);
        // The store ends at the first chunk that fails, before any of its
        // bytes are taken: the old file stays, every file in place is whole
        // and no temporary is left.
        if (c.sent == &changed) {
            EXPECT_EQ(chunks, bad_chunk + 1);
        }
        EXPECT_EQ(read_file(copy / "f110"), "the old tenth file");
        for (const auto &entry : fs::directory_iterator(copy)) {
            const std::string name = entry.path().filename().string();
            ASSERT_EQ(name.size(), 4u) << name;
            if (name == "f110") continue;
            EXPECT_EQ(read_file(entry.path()), pattern(100, std::stoi(name.substr(1)) - 100)) << name;
        }
    }
}

} // namespace
} // namespace zem::test
