// Store and retrieve of single files through the service, with the window.
#include <algorithm>
#include <functional>

#include "frame/host_binding.h"
#include "plugin_fixture.h"

namespace zem::test {
namespace {

// Each test calls start_with first, with the buffer size setting the chunk length and the window
// setting how many chunks one burst may send; retrieve_request leaves destination and offset at
// their defaults.
class Transfer : public PluginTest {
protected:
    // Both attributes are set before start_service is called, so the tests below can expect, for
    // example, a buffer of 16 to give chunks of at most 16 bytes.
    void start_with(int buffer, int window)
    {
        host.set_attrib("zem_buffer_size", std::to_string(buffer));
        host.set_attrib("zem_window_size", std::to_string(window));
        start_service();
    }
    Request retrieve_request(int32_t id, const std::string &source, int32_t flags = 0)
    {
        Request request;
        request.request_id = id;
        request.action = ZEM_RETRIEVE;
        request.source = source;
        request.flags = flags;
        return request;
    }
};

TEST_F(Transfer, ThreeChunkStoreIsAcknowledgedAndWrittenExactly)
{
    // With a 16-byte buffer the 40-byte file goes as chunks of 16, 16 and 8.
    start_with(16, 20);
    const std::string content = pattern(40);
    store_file(3, "dir/sub/three.bin", content); // asserts ACK final 0, 0, 1
    EXPECT_EQ(read_file(netdir / "dir/sub/three.bin"), content);
    // A store that received its final chunk leaves no entry in the table.
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(Transfer, AnEndedStoreKeepsEveryChunkItAcknowledgedInItsPart)
{
    // Small chunks are gathered before they are written: a store that ends
    // before its final chunk (a terminate, as when the requester goes away)
    // leaves all of them in its part, so that a resume goes on from there,
    // and the target as it was.
    start_with(7168, 20);
    write_file(netdir / "ended.bin", "the old version");
    const std::string content = pattern(7168 * 12 + 100, 5);
    // ended takes 1 and then 12, using ids 61 and 72: one chunk, then twelve chunks of 7168 bytes,
    // so the last 100 bytes of content are never sent either time.
    for (int ended = 1; ended <= 12; ended += 11) {
        SCOPED_TRACE(ended);
        const int32_t id = 60 + ended;
        size_t position = 0;
        for (int i = 0; i < ended; ++i) {
            Request chunk;
            chunk.request_id = id;
            chunk.action = ZEM_STORE;
            chunk.source = chunk.destination = "ended.bin";
            // Each chunk is exactly 7168 bytes; position reaches at most 7168 * 12, which content
            // still covers.
            chunk.data.assign(content.begin() + static_cast<long>(position),
                              content.begin() + static_cast<long>(position + 7168));
            position += 7168;
            send_request(chunk);
            const auto replies = take(kReplies);
            ASSERT_EQ(replies.size(), 1u);
            ASSERT_EQ(replies[0].action, ZEM_ACK);
        }
        Request terminate;
        terminate.request_id = id;
        terminate.action = ZEM_TERMINATE;
        // The terminate comes without any chunk marked final, so the store ends unfinished.
        send_request(terminate);
        EXPECT_EQ(table_size(), 0u);
        // The part holds position bytes: 7168 after one chunk and 86016 after twelve. EXPECT_TRUE
        // keeps a failure from printing both large strings.
        EXPECT_TRUE(read_file(netdir / ".ended.bin.zem-part") == content.substr(0, position));
        // The target keeps the text written before either store began.
        EXPECT_EQ(read_file(netdir / "ended.bin"), "the old version");
    }
}

TEST_F(Transfer, OffsetZeroReplacesAndNonzeroAppends)
{
    start_with(16, 20);
    write_file(netdir / "f.txt", "existing content");
    store_file(1, "f.txt", "new");
    // The store at offset 0 replaced the 16 bytes that were there; the file is now just "new".
    EXPECT_EQ(read_file(netdir / "f.txt"), "new");

    Request append;
    append.request_id = 2;
    append.action = ZEM_STORE;
    append.destination = "f.txt";
    append.offset = 5; // a flag, not a position
    append.final = 1;
    append.data = {'+', '+'};
    send_request(append);
    // A nonzero offset adds the bytes after what is there, so "new" becomes "new++".
    EXPECT_EQ(read_file(netdir / "f.txt"), "new++");
}

TEST_F(Transfer, EmptyDestinationStoresToTheSourcePath)
{
    start_with(16, 20);
    // No destination is set, so the chunk is written under its source path.
    Request chunk;
    chunk.request_id = 4;
    chunk.action = ZEM_STORE;
    chunk.source = "from/source.txt";
    chunk.final = 1;
    chunk.data = {'x'};
    send_request(chunk);
    EXPECT_EQ(read_file(netdir / "from/source.txt"), "x");
}

TEST_F(Transfer, EmptyFirstChunkCreatesTheFile)
{
    start_with(16, 20);
    write_file(netdir / "e.txt", "old");
    // The single empty chunk is final, and it cuts the existing three bytes to an empty file.
    store_file(5, "e.txt", "");
    EXPECT_TRUE(fs::exists(netdir / "e.txt"));
    EXPECT_EQ(fs::file_size(netdir / "e.txt"), 0u);
}

// One case for the retrieve test: a file size and the data length expected in each chunk sent for
// it with a 16-byte buffer.
struct ChunkShape {
    size_t file_size;
    std::vector<int> lengths;
};

TEST_F(Transfer, RetrieveChunkLengthsFinalFlagsAndTotalSize)
{
    start_with(16, 20);
    // A size that is an exact multiple of 16 is followed by an empty final chunk: 32 gives 16, 16,
    // 0 and 16 gives 16, 0, while 0 gives one empty chunk. A window of 20 lets every case finish
    // in one burst.
    const std::vector<ChunkShape> cases = {
        {33, {16, 16, 1}}, {32, {16, 16, 0}}, {16, {16, 0}}, {5, {5}}, {0, {0}},
    };
    int32_t id = 100;
    for (const ChunkShape &shape : cases) {
        SCOPED_TRACE("file of " + std::to_string(shape.file_size) + " bytes");
        const std::string content = pattern(shape.file_size, static_cast<unsigned>(shape.file_size) + 1);
        write_file(netdir / "r.bin", content);
        host.clear_sent();
        send_request(retrieve_request(++id, "r.bin"));
        // The raw bytes are kept beside the decoded chunks so that the padding past each chunk's
        // length can be checked.
        const auto raw = host.sent(kData);
        const auto chunks = take(kData);
        ASSERT_EQ(chunks.size(), shape.lengths.size());
        std::string received;
        for (size_t i = 0; i < chunks.size(); ++i) {
            // Past its length a chunk carries zeros, never bytes left from an
            // earlier chunk or file (the cases run longest first).
            ASSERT_GE(raw[i].size(), 16u);
            // For a chunk of length 1 the last 15 raw bytes must all be zero; a full 16-byte chunk
            // has an empty tail.
            const auto tail = raw[i].end() - (16 - chunks[i].length);
            EXPECT_TRUE(std::all_of(tail, raw[i].end(), [](uint8_t b) { return b == 0; }));
            EXPECT_EQ(chunks[i].request_id, id);
            EXPECT_EQ(chunks[i].action, ZEM_RETRIEVE);
            EXPECT_EQ(chunks[i].length, shape.lengths[i]);
            EXPECT_EQ(chunks[i].final, i + 1 == chunks.size() ? 1 : 0);
            // Only the first chunk carries the file's size; later chunks carry 0.
            EXPECT_EQ(chunks[i].total_size, i == 0 ? shape.file_size : 0u);
            EXPECT_EQ(chunks[i].wire_size % 4, 0u);
            // The strings are the requester's own, never the host's paths.
            EXPECT_EQ(chunks[i].source, "r.bin");
            EXPECT_EQ(chunks[i].net_dir, "");
            received.append(chunks[i].data.begin(), chunks[i].data.end());
        }
        EXPECT_EQ(received, content);
        // Done in the first burst: no completion reply, no entry left.
        EXPECT_TRUE(messages(kReplies).empty());
        EXPECT_EQ(table_size(), 0u);
    }
}

TEST_F(Transfer, WindowOfTwoSendsOneChunkPerAcknowledgement)
{
    start_with(16, 2);
    // 67 bytes with 16-byte chunks make five chunks: four of 16 and a final one of 3.
    const std::string content = pattern(16 * 4 + 3);
    write_file(netdir / "w.bin", content);
    send_request(retrieve_request(9, "w.bin"));
    auto chunks = take(kData);
    // The first burst fills the window of two.
    ASSERT_EQ(chunks.size(), 2u);
    std::string received;
    for (auto &c : chunks) received.append(c.data.begin(), c.data.end());
    // Each of the two acknowledgements releases one more chunk, the third and the fourth, neither
    // of them final.
    for (int ack = 0; ack < 2; ++ack) {
        send_ack(9);
        chunks = take(kData);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].final, 0);
        received.append(chunks[0].data.begin(), chunks[0].data.end());
    }
    // The third acknowledgement releases the final 3-byte chunk.
    send_ack(9);
    const auto last = messages(kData);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].length, 3);
    EXPECT_EQ(last[0].final, 1);
    received.append(last[0].data.begin(), last[0].data.end());
    EXPECT_EQ(received, content);
    // Completed by an acknowledgement's burst: one completion reply.
    const auto replies = messages(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, ZEM_RETRIEVE);
    EXPECT_EQ(replies[0].final, 1);
    EXPECT_EQ(replies[0].wire_size, 48u);
    EXPECT_EQ(table_size(), 0u);
    host.clear_sent();
    send_ack(9); // late acknowledgements are ignored
    EXPECT_TRUE(host.sent_log().empty());
}

TEST_F(Transfer, WindowOfZeroSendsNothing)
{
    // With a window of 0 the retrieve opens and keeps its entry but sends no chunk.
    start_with(16, 0);
    write_file(netdir / "z.bin", pattern(100));
    send_request(retrieve_request(1, "z.bin"));
    EXPECT_TRUE(host.sent_log().empty());
    EXPECT_EQ(table_size(), 1u);
}

TEST_F(Transfer, RetrieveFromAnOffset)
{
    start_with(256, 20);
    const std::string content = pattern(1000);
    write_file(netdir / "o.bin", content);
    // retrieve_file is given offset 100, so the bytes from position 100 to the end come back.
    const std::string received = retrieve_file(2, "o.bin", 0, 100);
    EXPECT_EQ(received, content.substr(100));
    host.clear_sent();
    Request request = retrieve_request(3, "o.bin");
    request.offset = 100;
    send_request(request);
    const auto chunks = messages(kData);
    ASSERT_FALSE(chunks.empty());
    // total_size is the whole file's 1000 bytes, not the 900 that are sent.
    EXPECT_EQ(chunks[0].total_size, 1000u);
    // Every chunk repeats the request's offset rather than its own position in the file.
    for (const auto &c : chunks) EXPECT_EQ(c.offset, 100);
}

TEST_F(Transfer, MissingFileAnswersNotFoundAndReportsUnlessQuiet)
{
    start_with(16, 20);
    send_request(retrieve_request(11, "missing.bin"));
    auto replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, ZEM_NOT_FOUND);
    EXPECT_EQ(replies[0].final, 0);
    ASSERT_EQ(host.reports_with(-51992).size(), 1u);
    // The report names the full path under netdir, while the reply goes to the requester.
    EXPECT_EQ(host.reports_with(-51992)[0].str_arg(0), (netdir / "missing.bin").string());
    EXPECT_EQ(table_size(), 1u) << "the entry stays until a terminate";

    Request terminate;
    terminate.request_id = 11;
    terminate.action = ZEM_TERMINATE;
    send_request(terminate);
    EXPECT_EQ(table_size(), 0u);
    // The terminate removes the failed entry without sending anything back.
    EXPECT_TRUE(host.sent_log().empty());

    host.clear_reports();
    // With the quiet flag the NOT_FOUND reply is still sent, but no report is made.
    send_request(retrieve_request(12, "missing.bin", ZEM_FLAG_QUIET));
    replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, ZEM_NOT_FOUND);
    EXPECT_TRUE(host.reports_with(-51992).empty());
}

TEST_F(Transfer, FinalOrForeignAcknowledgementEndsTheTransferSilently)
{
    // A window of 1 makes each retrieve send one chunk and then wait for an acknowledgement.
    start_with(16, 1);
    write_file(netdir / "a.bin", pattern(100));
    // The same id 21 is reused on each pass, which works only because the previous pass left the
    // table empty.
    for (const auto &[action, final] : std::vector<std::pair<int, int>>{{ZEM_ACK, 1}, {ZEM_FAILED, 0}}) {
        send_request(retrieve_request(21, "a.bin"));
        ASSERT_EQ(take(kData).size(), 1u);
        EXPECT_EQ(table_size(), 1u);
        // A final acknowledgement or a FAILED one ends the transfer without a reply and without
        // sending another chunk.
        send_ack(21, action, final);
        EXPECT_TRUE(host.sent_log().empty());
        EXPECT_EQ(table_size(), 0u);
        // Once the entry is gone, a further acknowledgement for its id sends nothing.
        send_ack(21);
        EXPECT_TRUE(host.sent_log().empty());
    }
}

TEST_F(Transfer, PrepareThenRetrieveUsesThePreparedOperation)
{
    start_with(16, 20);
    write_file(netdir / "p.bin", "prepared");
    Request prepare = retrieve_request(31, "p.bin");
    prepare.action = ZEM_PREPARE;
    send_request(prepare);
    EXPECT_TRUE(host.sent_log().empty());
    EXPECT_EQ(table_size(), 1u);
    // The source here differs from the prepared one, yet the chunk carries the prepared file's
    // bytes.
    send_request(retrieve_request(31, "ignored-name"));
    const auto chunks = take(kData);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(std::string(chunks[0].data.begin(), chunks[0].data.end()), "prepared");
}

TEST_F(Transfer, PurgeDropsFinishedFileRetrievalsOnly)
{
    start_with(64, 1);
    write_file(netdir / "small.txt", "x");
    write_file(netdir / "big.bin", pattern(200));
    // A compressed retrieval sends its final chunk from a timer tick and
    // leaves the finished transfer to the purge.
    send_request(retrieve_request(40, "small.txt.gzl", ZEM_FLAG_GZL));
    // One millisecond lets the timer tick send the compressed image's single chunk.
    host.advance(1);
    const auto image = take(kData);
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].final, 1);
    // With a window of 1 and a 64-byte buffer, the 200-byte file stays unfinished after its first
    // chunk.
    send_request(retrieve_request(41, "big.bin")); // running
    send_request(retrieve_request(42, "missing.bin")); // failed, not finished
    EXPECT_EQ(table_size(), 3u);
    // Together with the earlier tick, this brings the clock to 59999 ms, one short of the purge,
    // so all three entries are still there.
    host.advance(59999 - 1);
    EXPECT_EQ(table_size(), 3u);
    host.advance(1);
    // At 60000 ms the purge removes entry 40 and leaves the running 41 and the failed 42.
    EXPECT_EQ(table_size(), 2u) << "only the finished retrieval is purged";
    host.clear_sent();
    send_ack(41);
    EXPECT_EQ(take(kData).size(), 1u) << "the running transfer goes on";
}

TEST_F(Transfer, LargeFileRoundTripIsByteExact)
{
    start_with(7168, 20);
    // 64 MiB in 7168-byte chunks, written by store_file and then read back by retrieve_file.
    const std::string content = pattern(64u << 20, 7);
    store_file(50, "big/large.bin", content);
    ASSERT_EQ(fs::file_size(netdir / "big/large.bin"), content.size());
    const std::string back = retrieve_file(51, "big/large.bin");
    // The hashes are compared first, so a mismatch is reported without printing 64 MiB; the full
    // comparison follows as a check that does not print the strings.
    EXPECT_EQ(std::hash<std::string>{}(back), std::hash<std::string>{}(content));
    EXPECT_TRUE(back == content);
}

TEST_F(Transfer, SmallChunksAreByteExactAcrossReadAheadBlocks)
{
    // Chunks of 7 KiB come from 64 KiB blocks read ahead: files and offsets
    // on both sides of a block's and a chunk's end.
    start_with(7168, 20);
    constexpr size_t kBlock = 64 * 1024;
    int32_t id = 300;
    // The sizes lie on each side of a 64 KiB block's end; the last is 3 * 65536 + 2 * 7168 + 5 =
    // 210949 bytes.
    for (const size_t size : {size_t{0}, size_t{7168}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 7168 * 2 + 5}) {
        const std::string content = pattern(size, static_cast<unsigned>(size) + 3);
        write_file(netdir / "ahead.bin", content);
        for (const size_t offset : {size_t{0}, size_t{1}, size_t{7168}, kBlock - 3, kBlock + 7168}) {
            // Offsets past the end are skipped: a file of 0 bytes is read only from 0, one of 7168
            // bytes from 0, 1 and 7168.
            if (offset > size) continue;
            SCOPED_TRACE(std::to_string(size) + " bytes from " + std::to_string(offset));
            const std::string received = retrieve_file(++id, "ahead.bin", 0, static_cast<int32_t>(offset));
            EXPECT_TRUE(received == content.substr(offset)) << received.size() << " bytes came";
        }
    }
}

TEST_F(Transfer, RemoveAnswersWithFinalAcknowledgement)
{
    start_with(16, 20);
    write_file(netdir / "gone.txt", "x");
    Request remove;
    remove.request_id = 61;
    remove.action = ZEM_REMOVE;
    remove.source = "gone.txt";
    send_request(remove);
    auto replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, ZEM_ACK);
    EXPECT_EQ(replies[0].final, 1);
    // The remove finished at once: a final ACK and the file is gone.
    EXPECT_FALSE(fs::exists(netdir / "gone.txt"));
    // The same remove is sent again for the file that no longer exists, and a single reply still
    // comes back with a different action.
    send_request(remove);
    replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, -47);
    // Neither remove leaves an entry in the table.
    EXPECT_EQ(table_size(), 0u);
}

} // namespace
} // namespace zem::test
