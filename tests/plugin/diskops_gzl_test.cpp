// Retrieval of a file as a gzip image made on the fly under host timers.
#include <cerrno>
#include <climits>
#include <map>
#include <set>

#include "child_process.h"
#include "corvel.h"
#include "corvel_io.h"
#include "plugin_fixture.h"

namespace zem::test {
namespace {

// The names in a directory.
std::set<std::string> entries_of(const fs::path &directory)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

class Compressed : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        host.set_attrib("zem_window_size", "-1"); // never full: one burst sends all
        start_service();
    }
    // By default the request asks for the compressed image through ZEM_FLAG_GZL.
    void request_image(int32_t id, const std::string &source, int32_t flags = ZEM_FLAG_GZL)
    {
        Request request;
        request.request_id = id;
        request.action = ZEM_RETRIEVE;
        request.flags = flags;
        request.source = source;
        send_request(request);
    }
    static std::string gunzip(const fs::path &image)
    {
        std::string out;
        // A nonzero exit status from gunzip fails the test, and the output collected so far is
        // still returned.
        EXPECT_EQ(test_support::run_shell("gunzip -c " + test_support::shell_quote(image.string()), &out), 0);
        return out;
    }
    // The openat calls a compressed retrieve makes up to and with the one that
    // makes its image, which is the last of them.
    long openat_calls_to_image(int32_t id, const std::string &source)
    {
        // Nothing fails with this arming, but openat calls are counted. Reading the count right
        // after the request returns covers the calls up to the image.
        corvel_fail_call(CORVEL_CALL_OPENAT, LONG_MAX, 1, EIO);
        request_image(id, source);
        const long calls = corvel_calls_counted();
        corvel_clear_faults();
        Request end;
        end.request_id = id;
        end.action = ZEM_TERMINATE;
        // The retrieval is ended here so it does not go on to compress or send.
        send_request(end);
        return calls;
    }
    // Timers with a 60000 ms period are left out, and the rest are taken as compression timers.
    std::vector<TimerInfo> compression_timers() const
    {
        std::vector<TimerInfo> timers;
        for (const TimerInfo &t : host.active_timers())
            if (t.period_ms != 60000) timers.push_back(t);
        return timers;
    }
};

TEST_F(Compressed, ImageReassemblesIntoTheFileAndReplacesAStaleOneWhenWhole)
{
    // The 500000-byte content is patterned data followed by a long run of one byte.
    const std::string content = pattern(300000, 3) + std::string(200000, 'z');
    write_file(netdir / "p.bin", content);
    write_file(netdir / "p.bin.gzl", "stale, not gzip");
    request_image(1, "p.bin.gzl");
    EXPECT_TRUE(host.sent_log().empty()) << "the request returns before compressing";
    // The stale image stays until the new one is whole: none is half-made.
    EXPECT_EQ(read_file(netdir / "p.bin.gzl"), "stale, not gzip");
    // One tick finishes this small file, and the unlimited window sends the whole image at once.
    host.advance(1);
    const auto chunks = take(kData);
    ASSERT_FALSE(chunks.empty());
    std::string image;
    for (const Message &c : chunks) image.append(c.data.begin(), c.data.end());
    // The first chunk carries the size of the whole image, and only the last is marked final.
    EXPECT_EQ(chunks.front().total_size, image.size());
    EXPECT_EQ(chunks.back().final, 1);
    write_file(root / "received.gz", image);
    EXPECT_EQ(gunzip(root / "received.gz"), content);
    EXPECT_EQ(read_file(netdir / "p.bin.gzl"), image) << "the image stays next to the file";
    // Only the source and its image may remain, so no temporary name is left behind.
    EXPECT_EQ(entries_of(netdir), (std::set<std::string>{"p.bin", "p.bin.gzl"})) << "a hidden name stayed";
}

TEST_F(Compressed, ThreeHundredStepsTakeThreeTicks)
{
    // 300 steps of 8192 bytes make 2457600 bytes. At 128 steps a tick, that is 128, then 128, then
    // 44: three ticks.
    write_file(netdir / "s.bin", pattern(300 * 8192, 9));
    request_image(2, "s.bin.gzl");
    auto timers = compression_timers();
    ASSERT_EQ(timers.size(), 1u);
    // The first tick is due after 1 ms, and each later one comes 10 ms after the last.
    EXPECT_EQ(timers[0].period_ms, 1);
    host.advance(1); // steps 1-128
    timers = compression_timers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].period_ms, 10);
    EXPECT_TRUE(messages(kData).empty());
    // After 9 ms the next tick is not yet due, so the same timer is still waiting.
    host.advance(9);
    EXPECT_EQ(compression_timers().size(), 1u);
    host.advance(1); // steps 129-256
    timers = compression_timers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].due_ms, host.now() + 10);
    EXPECT_TRUE(messages(kData).empty());
    host.advance(10); // steps 257-300: the image completes and its first burst goes out
    EXPECT_TRUE(compression_timers().empty());
    EXPECT_FALSE(messages(kData).empty());
}

TEST_F(Compressed, MissingFilesAreReportedEvenWhenQuiet)
{
    request_image(3, "none.bin.gzl", ZEM_FLAG_GZL | ZEM_FLAG_QUIET);
    auto replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, ZEM_NOT_FOUND);
    // The quiet flag does not hide this report. The report names the file without the .gzl suffix,
    // inside netdir.
    ASSERT_EQ(host.reports_with(-51992).size(), 1u);
    EXPECT_EQ(host.reports_with(-51992)[0].str_arg(0), (netdir / "none.bin").string());

    // A name without the suffix is sent as it is, or reported when missing.
    write_file(netdir / "plain.txt", "as is");
    request_image(4, "plain.txt");
    const auto chunks = take(kData);
    // A name without the suffix is sent uncompressed, in one chunk here.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(std::string(chunks[0].data.begin(), chunks[0].data.end()), "as is");
    request_image(5, "absent.txt");
    EXPECT_EQ(take(kReplies).at(0).action, ZEM_NOT_FOUND);
    // A missing name without the suffix is also reported, making a second report.
    EXPECT_EQ(host.reports_with(-51992).size(), 2u);
}

TEST_F(Compressed, ReadFailureSendsFailedThenNotFoundAndLeavesNoImage)
{
    fs::create_directories(netdir / "dir.bin"); // exists, but cannot be read as a file
    request_image(6, "dir.bin.gzl");
    host.advance(1);
    const auto replies = take(kReplies);
    // Failing to read the source gives FAILED, and then NOT_FOUND for the same request.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].action, ZEM_FAILED);
    EXPECT_EQ(replies[1].action, ZEM_NOT_FOUND);
    EXPECT_EQ(replies[1].request_id, 6);
    EXPECT_FALSE(fs::exists(netdir / "dir.bin.gzl"));
    EXPECT_TRUE(compression_timers().empty());
    // After 60000 ms the finished entry has been purged from the table.
    host.advance(60000);
    EXPECT_EQ(table_size(), 0u) << "the failed retrieval is finished and purged";
}

TEST_F(Compressed, ImageThatCannotBeCreatedSendsNotFoundAlone)
{
    write_file(netdir / "c.bin", "plain");
    // Counting first finds which openat call makes the image, so that later faults can target it.
    const long image_call = openat_calls_to_image(8, "c.bin.gzl");
    ASSERT_GT(image_call, 0);
    host.clear_sent();
    // Neither a file without a name nor one with a hidden name can be made.
    corvel_fail_call(CORVEL_CALL_OPENAT, image_call, LONG_MAX, ENOSPC);
    request_image(11, "c.bin.gzl");
    corvel_clear_faults();
    host.advance(1);
    const auto replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, ZEM_NOT_FOUND);
    EXPECT_TRUE(take(kData).empty());
    // The source is left intact, and no partial or hidden file remains.
    EXPECT_EQ(read_file(netdir / "c.bin"), "plain");
    EXPECT_EQ(entries_of(netdir), (std::set<std::string>{"c.bin"}));
    host.advance(60000);
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(Compressed, WithoutFilesWithoutNamesTheImageHasAHiddenNameOfItsOwnForAMoment)
{
    const std::string content = pattern(100000, 4);
    write_file(netdir / "h.bin", content);
    const long image_call = openat_calls_to_image(12, "h.bin.gzl");
    ASSERT_GT(image_call, 0);
    host.clear_sent();
    // Only the image call fails, once, with EOPNOTSUPP. The retrieval still succeeds, so the image
    // gets made another way.
    corvel_fail_call(CORVEL_CALL_OPENAT, image_call, 1, EOPNOTSUPP);
    request_image(13, "h.bin.gzl");
    // This confirms that the armed fault was actually hit.
    EXPECT_EQ(corvel_call_faults_made(), 1);
    corvel_clear_faults();
    // Right after the request only the source is listed, so the hidden name is already gone while
    // the image is still in use.
    EXPECT_EQ(entries_of(netdir), (std::set<std::string>{"h.bin"})) << "the hidden name stayed";
    host.advance(1);
    std::string image;
    for (const Message &c : take(kData)) image.append(c.data.begin(), c.data.end());
    write_file(root / "hidden.gz", image);
    EXPECT_EQ(gunzip(root / "hidden.gz"), content);
}

TEST_F(Compressed, LinkInTheImagesPlaceIsReplacedNeverWrittenThrough)
{
    write_file(netdir / "o.bin", "plain");
    write_file(root / "outside/keep", "keep");
    // One link points at an existing outside file and the other at an outside path that does not
    // exist.
    fs::create_symlink(root / "outside/keep", netdir / "o.bin.gzl");
    fs::create_symlink(root / "outside/new", netdir / "n.bin.gzl");
    write_file(netdir / "n.bin", "new");
    for (const auto &[id, name] : std::vector<std::pair<int32_t, std::string>>{{9, "o.bin.gzl"}, {10, "n.bin.gzl"}}) {
        request_image(id, name);
        host.advance(1);
        const auto chunks = take(kData);
        ASSERT_FALSE(chunks.empty()) << name;
        std::string image;
        for (const Message &c : chunks) image.append(c.data.begin(), c.data.end());
        write_file(root / "link.gz", image);
        // The stem of "o.bin.gzl" is "o.bin", so each image must unpack to its own source.
        EXPECT_EQ(gunzip(root / "link.gz"), read_file(netdir / fs::path(name).stem())) << name;
        // The name becomes a regular file holding the image, with the link replaced, not followed.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(netdir / name))) << name;
        EXPECT_EQ(read_file(netdir / name), image) << name;
    }
    // The outside file keeps its content, and no file is created at the dangling target.
    EXPECT_EQ(read_file(root / "outside/keep"), "keep");
    EXPECT_FALSE(fs::exists(root / "outside/new"));
}

TEST_F(Compressed, TerminateWhileCompressingRemovesTheTimer)
{
    write_file(netdir / "t.bin", pattern(300 * 8192, 5));
    request_image(7, "t.bin.gzl");
    // After the first tick the file still has steps left, so a compression timer is pending.
    host.advance(1);
    ASSERT_EQ(compression_timers().size(), 1u);
    Request terminate;
    terminate.request_id = 7;
    terminate.action = ZEM_TERMINATE;
    send_request(terminate);
    // Terminating drops both the timer and the table entry at once, and nothing is sent
    // afterwards.
    EXPECT_TRUE(compression_timers().empty());
    EXPECT_EQ(table_size(), 0u);
    host.advance(100);
    EXPECT_TRUE(host.sent_log().empty());
}

// Two compressed retrieves of one file under a window that fills, so that
// their chunks interleave with the acknowledgements.
class CompressedTogether : public Compressed {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // A window of 2 fills quickly, so sending waits for the acknowledgements the test loops
        // give.
        host.set_attrib("zem_window_size", "2");
        host.set_attrib("zem_buffer_size", "65536");
        start_service();
    }
    // Chunks gathered so far, per request id.
    std::map<int32_t, std::string> images;
    // Set once a request's final chunk has arrived.
    std::map<int32_t, bool> ended;
    void collect()
    {
        // Chunks are appended in arrival order to their request's buffer.
        for (const Message &c : take(kData)) {
            images[c.request_id].append(c.data.begin(), c.data.end());
            if (c.final) ended[c.request_id] = true;
        }
    }
    std::string unpacked(int32_t id)
    {
        const fs::path file = root / ("image-" + std::to_string(id) + ".gz");
        write_file(file, images[id]);
        return gunzip(file);
    }
    // A file of a few compression ticks, that gzip can hardly shrink.
    const std::string content = pattern(3 * 1024 * 1024 + 4321, 11);
};

TEST_F(CompressedTogether, TwoImagesOfOneFileAreEachWholeWhileTheyInterleave)
{
    write_file(netdir / "big.bin", content);
    request_image(21, "big.bin.gzl");
    // The second request starts while the first is still mid-compression.
    host.advance(1); // the first is halfway through its compression
    EXPECT_TRUE(take(kData).empty());
    request_image(22, "big.bin.gzl");
    // The loop is capped at 10000 rounds, and each request with data that has not ended is
    // acknowledged in every round.
    for (int round = 0; round < 10000 && !(ended[21] && ended[22]); ++round) {
        host.advance(10);
        collect();
        for (const int32_t id : {21, 22})
            if (!ended[id] && !images[id].empty()) send_ack(id);
        collect();
    }
    ASSERT_TRUE(ended[21] && ended[22]);
    EXPECT_TRUE(take(kReplies).empty());
    // Both images must be identical byte for byte, and the one on disk must be one of them.
    EXPECT_EQ(images[21], images[22]) << "the two images differ";
    EXPECT_EQ(unpacked(21), content);
    // The one left under the image's name is one of them, whole.
    EXPECT_EQ(read_file(netdir / "big.bin.gzl"), images[21]);
    EXPECT_EQ(entries_of(netdir), (std::set<std::string>{"big.bin", "big.bin.gzl"})) << "a hidden name stayed";
    // After each request's closing acknowledgement its entry is removed, leaving the table empty.
    for (const int32_t id : {21, 22}) send_ack(id, ZEM_ACK, 1);
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(CompressedTogether, OneTerminatedMidwayLeavesTheOtherWhole)
{
    write_file(netdir / "big.bin", content);
    request_image(31, "big.bin.gzl");
    request_image(32, "big.bin.gzl");
    bool terminated = false;
    for (int round = 0; round < 10000 && !ended[31]; ++round) {
        host.advance(10);
        collect();
        // Request 32 is terminated once it has received at least 131072 bytes, and it is never
        // acknowledged after that.
        if (!terminated && images[32].size() >= 2 * 65536) {
            // The second ends while both are sending.
            Request end;
            end.request_id = 32;
            end.action = ZEM_TERMINATE;
            send_request(end);
            terminated = true;
            EXPECT_FALSE(ended[31]);
        }
        for (const int32_t id : {31, 32})
            if (!ended[id] && !images[id].empty() && !(id == 32 && terminated)) send_ack(id);
        collect();
    }
    ASSERT_TRUE(terminated);
    ASSERT_TRUE(ended[31]);
    // Request 32 never gets its final chunk, while request 31 completes and its image is the one
    // left on disk.
    EXPECT_FALSE(ended[32]);
    EXPECT_EQ(unpacked(31), content);
    EXPECT_EQ(read_file(netdir / "big.bin.gzl"), images[31]);
    EXPECT_EQ(entries_of(netdir), (std::set<std::string>{"big.bin", "big.bin.gzl"})) << "a hidden name stayed";
    send_ack(31, ZEM_ACK, 1);
    EXPECT_EQ(table_size(), 0u);
}

} // namespace
} // namespace zem::test
