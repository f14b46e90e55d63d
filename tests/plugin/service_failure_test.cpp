// Failures: their reports and what the requester is told.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include "corvel.h"
#include "diskops/file_operations.h"
#include "frame/service_factory.h"
#include "frame/zem_report.h"
#include "plugin_fixture.h"
#include "service/zem_svc.h"
#include "trellis.h"

namespace zem::test {
namespace {

// Every test here starts with a running service whose chunk size B is 64 bytes, so sizes such as
// 65 or 100 bytes cross the buffer in known ways.
class Failures : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        host.set_attrib("zem_buffer_size", "64");
        start_service();
    }
    // Injected allocation and disk faults are cleared before the base teardown, so whatever that
    // teardown does runs without them and the next test starts clean.
    void TearDown() override
    {
        trellis_fail_reset();
        corvel_clear_faults();
        PluginTest::TearDown();
    }
    // A store chunk of the three bytes "abc". With the default final of 1 it is a whole one-chunk
    // store, so a single request exercises opening, writing and completing.
    Request store_chunk(int32_t id, const std::string &destination, int32_t flags = 0, int32_t final = 1)
    {
        Request chunk;
        chunk.request_id = id;
        chunk.action = ZEM_STORE;
        chunk.flags = flags;
        chunk.destination = destination;
        chunk.final = final;
        chunk.data = {'a', 'b', 'c'};
        return chunk;
    }
    // Expects exactly one reply and returns an empty Message when there is none, so the test's
    // later checks fail instead of reading past an empty vector.
    Message only_reply()
    {
        auto replies = take(kReplies);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Message{} : replies[0];
    }
};

TEST_F(Failures, DestinationWhoseParentIsAFile)
{
    write_file(netdir / "plain", "file");
    send_request(store_chunk(1, "plain/sub/x.txt"));
    const Message reply = only_reply();
    // The failure's errno travels in the offset field, and final stays 0 because the store did not
    // end.
    EXPECT_EQ(reply.action, -51979);
    EXPECT_EQ(reply.offset, ENOTDIR) << "the cause travels with the failure";
    EXPECT_EQ(reply.final, 0);
    const auto reports = host.reports_with(-51977);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].str_arg(0), (netdir / "plain/sub/x.txt").string());
    EXPECT_EQ(host.reports_with(-51985).size(), 1u);
    // The entry is kept, so the requester may still send more chunks or terminate the transfer.
    EXPECT_EQ(table_size(), 1u) << "a failed chunk keeps its entry";
}

TEST_F(Failures, DestinationThatIsADirectory)
{
    fs::create_directories(netdir / "adir");
    send_request(store_chunk(2, "adir"));
    const Message stored = only_reply();
    EXPECT_EQ(stored.action, -51979);
    EXPECT_EQ(stored.offset, EISDIR);
    const auto reports = host.reports_with(-51976);
    ASSERT_EQ(reports.size(), 1u);
    // The second argument is the system's text for the errno, here the one for EISDIR.
    EXPECT_EQ(reports[0].str_arg(1), "Is a directory");

    // A tree stored onto a file, and a directory removed as a file.
    write_file(netdir / "plain", "file");
    // A non-final tree chunk aimed at a plain file fails with ENOTDIR before any tree is written.
    send_request(store_chunk(20, "plain", ZEM_FLAG_DIRECTORY, 0));
    const Message tree = only_reply();
    EXPECT_EQ(tree.action, -51979);
    EXPECT_EQ(tree.offset, ENOTDIR);
    Request remove;
    remove.request_id = 21;
    remove.action = ZEM_REMOVE;
    remove.source = "adir";
    send_request(remove);
    const Message removed = only_reply();
    // Removing a directory as a file fails with EISDIR, ends the transfer (final 1) and leaves the
    // directory in place.
    EXPECT_EQ(removed.action, -60);
    EXPECT_EQ(removed.offset, EISDIR);
    EXPECT_EQ(removed.final, 1);
    EXPECT_TRUE(fs::is_directory(netdir / "adir"));
}

TEST_F(Failures, OpenFailureWithoutSpaceIsNoSpace)
{
    fs::create_directories(netdir / "adir");
    // The destination is a directory, so the open fails anyway; with free space overridden to
    // zero, that failure is answered as no space (-46, ENOSPC).
    corvel_override_free_space(0);
    host.set_attrib("localhost", "hostA");
    send_request(store_chunk(3, "adir"));
    const Message reply = only_reply();
    EXPECT_EQ(reply.action, -46);
    EXPECT_EQ(reply.offset, ENOSPC);
    const auto reports = host.reports_with(-51974);
    ASSERT_EQ(reports.size(), 1u);
    // The no-space report names the configured local host and the net directory, not the file.
    EXPECT_EQ(reports[0].str_arg(0), "hostA");
    EXPECT_EQ(reports[0].str_arg(1), netdir.string());
}

// Makes every write to a file fail (EFBIG) while it lives, as a full disk
// would, without a device: the service refuses to write to one.
class WritesFail {
public:
    // SIGXFSZ is ignored before the limit drops to zero, so a write past the limit fails with
    // EFBIG instead of killing the test process.
    WritesFail()
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    // Restores the limit first and the signal handler second, the reverse of the constructor.
    ~WritesFail()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_signal_);
    }
    WritesFail(const WritesFail &) = delete;
    WritesFail &operator=(const WritesFail &) = delete;

private:
    rlimit saved_{};
    void (*saved_signal_)(int) = nullptr;
};

TEST_F(Failures, WriteFailureOnAFullDiskIsNeverAcknowledgedAsStored)
{
    // A chunk small enough to sit in the stream's buffer fails only at the
    // flush: the final acknowledgement must carry the failure.
    {
        const WritesFail full;
        send_request(store_chunk(4, "full.txt", 0, 1));
    }
    const Message reply = only_reply();
    EXPECT_EQ(reply.final, 1);
    EXPECT_NE(reply.action, ZEM_ACK);
    EXPECT_LT(reply.action, 0);
    EXPECT_EQ(table_size(), 0u);

    // With free space overridden to zero, the same write failure is answered with the no-space
    // code -46 instead.
    corvel_override_free_space(0);
    {
        const WritesFail full;
        send_request(store_chunk(5, "full.txt", 0, 1));
    }
    EXPECT_EQ(only_reply().action, -46);
}

// A store record of `content` into `path`, for driving an operation directly.
struct StoreRecord {
    // The destination is copied into a member so the pointer in record stays valid; content is not
    // copied, so the caller must keep it alive while record is used.
    StoreRecord(const fs::path &path, const std::string &content) : destination(path.string())
    {
        record.request_id = 1;
        record.action = ZEM_STORE;
        record.destination = const_cast<char *>(destination.c_str());
        record.data = const_cast<char *>(content.data());
        record.length = static_cast<int32_t>(content.size());
    }
    // Copying is deleted because record points into this object's own destination string and a
    // copy would point into the original.
    StoreRecord(const StoreRecord &) = delete;
    StoreRecord &operator=(const StoreRecord &) = delete;

    const std::string destination;
    zem_request_data record{};
};

TEST_F(Failures, NothingIsWrittenAfterAFailedWrite)
{
    // Chunks already on their way when a write fails (the disk is full, then
    // has room again) would land where the failed one belonged: the file
    // would look like a true beginning to a resumed store. They are refused.
    const std::string first = pattern(40 * 1024), second = pattern(40 * 1024 + 1);
    write_file(netdir / "gap.bin", "the old version");
    const StoreRecord store(netdir / "gap.bin", first);
    host.post([&] {
        const zem_request_data &record = store.record;
        // Driving the operation directly lets the test fail one write and then send a later chunk
        // with writes allowed again, an order the wire cannot produce on demand.
        CFileOperations operation(&record, ConfinedPath::beneath(netdir.string(), "gap.bin", false), record.data,
                                  record.length);
        {
            const WritesFail full;
            EXPECT_LT(operation.store(), 0);
        }
        zem_request_data next = record;
        next.data = const_cast<char *>(second.data());
        next.length = static_cast<int32_t>(second.size());
        operation.set_chunk(&next);
        // Writes are possible again here, but the operation still refuses this chunk and the
        // completion after its earlier write failed.
        EXPECT_LT(operation.store(), 0);
        EXPECT_LT(operation.complete_store(), 0);
    });
    // The target as it was, and no part: a failed write frees what it took.
    EXPECT_EQ(read_file(netdir / "gap.bin"), "the old version");
    // The directory holds only gap.bin, so no partial file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(netdir), fs::directory_iterator()), 1);
}

TEST_F(Failures, StoreChunkThatAnnouncesMoreBytesThanItCarries)
{
    Request chunk = store_chunk(6, "short.txt");
    // Three bytes of data announced as 65; with B at 64 no chunk can carry that many.
    chunk.length = 65; // more than the 64 bytes any data can carry
    send_request(chunk);
    Message reply = only_reply();
    EXPECT_LT(reply.action, 0);
    EXPECT_FALSE(fs::exists(netdir / "short.txt"));

    Request empty = store_chunk(7, "nodata.txt");
    empty.data.clear();
    empty.length = 10; // no data at all
    send_request(empty);
    reply = only_reply();
    EXPECT_LT(reply.action, 0);
    EXPECT_FALSE(fs::exists(netdir / "nodata.txt"));
    // Both refused chunks were final and leave no entry in the table.
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(Failures, ChunkLongerThanTheBufferIsWrittenInPieces)
{
    // Chunks from the wire never exceed B; an operation given a larger one
    // still writes it whole, B bytes at a time.
    const std::string content = pattern(64 * 3 + 5);
    const StoreRecord store(netdir / "pieces.bin", content);
    host.post([&] {
        const zem_request_data &record = store.record;
        CFileOperations operation(&record, ConfinedPath::beneath(netdir.string(), "pieces.bin", false), record.data,
                                  record.length);
        EXPECT_EQ(operation.store(), 0);
        EXPECT_EQ(operation.complete_store(), 0);
    });
    EXPECT_EQ(read_file(netdir / "pieces.bin"), content);
}

TEST_F(Failures, DirectoryGivenToAFileRetrieveAnswersFailedWithItsCause)
{
    fs::create_directories(netdir / "dir-as-file");
    Request retrieve;
    retrieve.request_id = 8;
    retrieve.action = ZEM_RETRIEVE;
    retrieve.source = "dir-as-file";
    send_request(retrieve);
    // The failure is reported, no data chunk is sent, and the reply carries ZEM_FAILED with EISDIR
    // in its offset.
    EXPECT_EQ(host.reports_with(-51985).size(), 1u);
    EXPECT_TRUE(messages(kData).empty());
    const Message reply = only_reply();
    EXPECT_EQ(reply.action, ZEM_FAILED);
    EXPECT_EQ(reply.offset, EISDIR);
}

TEST_F(Failures, SendFailureIsReported)
{
    write_file(netdir / "s.bin", pattern(100));
    // Only the next send on the data channel fails, with -5.
    host.fail_sends(kData, -5, 1);
    Request retrieve;
    retrieve.request_id = 9;
    retrieve.action = ZEM_RETRIEVE;
    retrieve.source = "s.bin";
    send_request(retrieve);
    const auto reports = host.reports_with(-51993);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].str_arg(0), "CFileOperations::retrieve()");
    EXPECT_EQ(reports[0].int_arg(1), -5);
    // The requester hears of it at once.
    const Message reply = only_reply();
    EXPECT_EQ(reply.action, ZEM_FAILED);
    EXPECT_EQ(reply.request_id, 9);
    // The transfer stays; a repeated retrieve goes on where it stopped (the
    // chunk that failed is not sent again: the requester's byte count shows it).
    send_request(retrieve);
    const auto chunks = messages(kData);
    ASSERT_EQ(chunks.size(), 1u);
    // The file is 100 bytes and the failed first chunk held 64, so the repeated retrieve sends the
    // remaining 36 as its final chunk.
    EXPECT_EQ(chunks[0].length, 36);
    EXPECT_EQ(chunks[0].final, 1);
}

TEST_F(Failures, AllocationFailuresReportNoMemory)
{
    write_file(netdir / "m.bin", "abc");
    Request retrieve;
    retrieve.request_id = 10;
    retrieve.action = ZEM_RETRIEVE;
    retrieve.source = "m.bin";
    // Walk the allocations of one retrieve: each failure is reported and
    // leaves nothing half-made behind.
    for (long skip = 0; skip < 12; ++skip) {
        host.clear_reports();
        host.clear_sent();
        // Each pass injects a single allocation failure with skip one higher, moving it further
        // along the retrieve's allocations.
        host.post([skip] { trellis_fail_allocations(skip, 1); });
        send_request(retrieve);
        host.post([] { trellis_fail_reset(); });
        // A terminate ends whatever the failed pass left, and the empty table afterwards shows
        // nothing half-made survived.
        Request terminate;
        terminate.request_id = 10;
        terminate.action = ZEM_TERMINATE;
        send_request(terminate);
        EXPECT_EQ(table_size(), 0u);
    }
    // An allocation failure during a store must be reported with -51991 as well.
    host.post([] { trellis_fail_allocations(0, 1); });
    send_request(store_chunk(11, "never.txt"));
    host.post([] { trellis_fail_reset(); });
    EXPECT_FALSE(host.reports_with(-51991).empty());
}

TEST_F(Failures, StatusRepliesGoOutWithNoMemoryLeft)
{
    // A failure must reach the requester even when the host is out of memory.
    host.post([] {
        // With 1000 allocations set to fail, send_status must still succeed and must not report an
        // allocation failure.
        trellis_fail_allocations(0, 1000);
        EXPECT_GE(zem_service_instance()->send_status(1, ZEM_FAILED), 0);
        trellis_fail_reset();
    });
    EXPECT_TRUE(host.reports_with(-51991).empty());
    const auto replies = messages(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, ZEM_FAILED);
}

TEST_F(Failures, UndecodableMessagesAndUnknownActions)
{
    // Three bytes and twelve 0xff bytes both fail to decode, once on each incoming channel.
    host.deliver(kRequests, Bytes{1, 2, 3});
    host.deliver(kAcks, Bytes(12, 0xff));
    const auto decode = host.reports_with(-51997);
    ASSERT_EQ(decode.size(), 2u);
    EXPECT_EQ(decode[0].str_arg(0), "xdr_zem_request_data");

    Request odd;
    // The action is ZEM_ACK, which the request channel does not accept; the report gives its value
    // 5 and the enum's name, and nothing is answered.
    odd.action = ZEM_ACK;
    send_request(odd);
    const auto unknown = host.reports_with(-51994);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].int_arg(0), 5);
    EXPECT_EQ(unknown[0].str_arg(1), "zem_actions_e");
    EXPECT_TRUE(host.sent_log().empty());
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(Failures, ANetDirLongerThanAPathIsRefusedNotEchoed)
{
    // Every chunk echoes the net_dir of its transfer's first record: a huge
    // one would be held and copied into each chunk.
    write_file(netdir / "f.bin", pattern(5000));
    struct Case {
        int32_t action;
        int32_t answer; // the reply's action
    };
    // A retrieve answers ZEM_FAILED and a store answers ZEM_RC_DECODE_FAILED; neither sends data
    // or keeps an entry.
    const Case cases[] = {{ZEM_RETRIEVE, ZEM_FAILED}, {ZEM_STORE, ZEM_RC_DECODE_FAILED}};
    int32_t id = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        host.clear_sent();
        Request request = request_for(++id, c.action, "f.bin");
        request.net_dir = std::string(ZEM_NET_DIR_MAX + 1, 'n');
        if (c.action == ZEM_STORE) request.data = {'x'};
        send_request(request);
        const auto replies = take(kReplies);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].action, c.answer);
        EXPECT_TRUE(take(kData).empty());
        EXPECT_EQ(table_size(), 0u);
    }
    // The refused store wrote nothing, so the file is unchanged.
    EXPECT_EQ(read_file(netdir / "f.bin"), pattern(5000));
    // A path's worth still goes.
    Request request = request_for(++id, ZEM_RETRIEVE, "f.bin");
    // Exactly ZEM_NET_DIR_MAX characters is still accepted.
    request.net_dir = std::string(ZEM_NET_DIR_MAX, 'n');
    send_request(request);
    EXPECT_FALSE(take(kData).empty());
}

TEST_F(Failures, StatusCodesOfSendError)
{
    host.post([] {
        CZemSvc *service = zem_service_instance();
        // The codes -47 and -46 each map to their own action, 8 and 9; -40, 0, 3 and -1 all map to
        // 10.
        for (int code : {-47, -46, -40, 0, 3, -1}) service->send_error(1, code);
    });
    std::vector<int> actions;
    for (const Message &m : messages(kReplies)) {
        actions.push_back(m.action);
        // Each reply is 48 bytes on the wire, whatever the code.
        EXPECT_EQ(m.wire_size, 48u);
    }
    EXPECT_EQ(actions, (std::vector<int>{8, 9, 10, 10, 10, 10}));
    EXPECT_TRUE(messages(kData).empty());
}

class PublishSubscribe : public PluginTest {};

TEST_F(PublishSubscribe, SubjectNamesAndATransferOverThem)
{
    host.set_attrib("zem_ps_subject", "lab1");
    host.set_attrib("zem_buffer_size", "32");
    start_service();
    // The subject is appended to each channel name after an underscore; the service subscribes to
    // the two incoming channels and publishes on the two outgoing ones, registering nothing.
    EXPECT_EQ(host.subscribed(), (std::vector<std::string>{"ZemBrQkService_lab1", "ZemBrQkAckSvc_lab1"}));
    EXPECT_EQ(host.publishers(), (std::vector<std::string>{"ZemQkBrService_lab1", "ZemQkBrAckSvc_lab1"}));
    EXPECT_TRUE(host.registered().empty());

    Request store;
    store.request_id = 1;
    store.action = ZEM_STORE;
    store.destination = "ps.txt";
    store.final = 1;
    store.data = {'p', 's'};
    host.deliver("ZemBrQkService_lab1", encode(store));
    const auto acks = messages("ZemQkBrAckSvc_lab1");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].action, ZEM_ACK);
    EXPECT_EQ(read_file(netdir / "ps.txt"), "ps");

    write_file(netdir / "big.txt", pattern(100));
    // The window is set after start, and a window of 1 takes effect: the 100-byte retrieve, in
    // chunks of 32, sends one chunk, then a second only after the ack.
    host.set_attrib("zem_window_size", "1");
    Request retrieve;
    retrieve.request_id = 2;
    retrieve.action = ZEM_RETRIEVE;
    retrieve.source = "big.txt";
    host.deliver("ZemBrQkService_lab1", encode(retrieve));
    EXPECT_EQ(messages("ZemQkBrService_lab1").size(), 1u);
    Request ack;
    ack.request_id = 2;
    ack.action = ZEM_ACK;
    host.deliver("ZemBrQkAckSvc_lab1", encode(ack));
    EXPECT_EQ(messages("ZemQkBrService_lab1").size(), 2u);
}

TEST_F(PublishSubscribe, EmptySubjectMeansPointToPoint)
{
    host.set_attrib("zem_ps_subject", "");
    start_service();
    // An empty subject registers the two point-to-point channels and subscribes to nothing.
    EXPECT_EQ(host.registered().size(), 2u);
    EXPECT_TRUE(host.subscribed().empty());
}

TEST_F(PublishSubscribe, FailedChannelSetupsAreReportedAndTheServiceStillRuns)
{
    host.fail_register(kRequests);
    host.fail_register(kAcks);
    host.fail_open(kData);
    host.fail_open(kReplies);
    start_service();
    // Each kind of setup failure yields its own report code, two reports for each, yet the service
    // still starts its one timer.
    EXPECT_EQ(host.reports_with(-51995).size(), 2u);
    EXPECT_EQ(host.reports_with(-51996).size(), 2u);
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(host.active_timers().size(), 1u);
}

} // namespace
} // namespace zem::test

namespace zem::test {
namespace {

TEST_F(Failures, MissingParentThatCannotBeCreated)
{
    // Fails one attempt to make a path with ENOENT, so the missing parents of the destination
    // cannot be created.
    corvel_fail_make_path(1, ENOENT);
    send_request(store_chunk(12, "new/dir/x.txt"));
    EXPECT_EQ(only_reply().action, -51979);
#ifndef ZEM_LEGACY_BUILD
    // The report names the parent directory that could not be made, not the file.
    const auto reports = host.reports_with(-51969);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].str_arg(0), (netdir / "new/dir").string());
#else
    // The older build always names the file.
    const auto reports = host.reports_with(-51977);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].str_arg(0), (netdir / "new/dir/x.txt").string());
#endif
}

} // namespace
} // namespace zem::test
