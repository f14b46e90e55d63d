// A tree's disk usage walked in slices from a timer: a tree larger than one
// slice is answered later, other requests are served meanwhile, its size is
// that of a whole walk, and a measurement that ends early leaves nothing
// behind and says nothing more.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "corvel.h"
#include "corvel_io.h"
#include "sliced_walk_fixture.h"
#include "frame/service_factory.h"
#include "service/transfers.h"
#include "service/zem_svc.h"

namespace zem::test {
namespace {

class TreeUsage : public SlicedWalkTest {
protected:
    void ask(int32_t id, const std::string &source, int32_t flags = ZEM_FLAG_DIRECTORY)
    {
        Request request;
        request.request_id = id;
        request.action = ZEM_DISK_USAGE;
        request.flags = flags;
        request.source = source;
        send_request(request);
    }
};

TEST_F(TreeUsage, ASmallRetrieveIsAnsweredWhileALargeTreeIsMeasured)
{
    const uint64_t padding = pad(netdir / "big/a") + pad(netdir / "big/b/c");
    write_file(netdir / "small.txt", pattern(4096));
    start_service();

    ask(1, "big");
    EXPECT_TRUE(take(kReplies).empty()) << "a tree larger than a slice answered at once";
    EXPECT_EQ(table_size(), 1u);
    EXPECT_EQ(slice_timers(), 1u);

    // The service thread is free: the retrieve is served between slices.
    EXPECT_TRUE(retrieve_file(2, "small.txt") == pattern(4096));
    for (const Message &reply : take(kReplies)) EXPECT_NE(reply.request_id, 1) << "the measurement answered early";

    const Message reply = answer_of(1);
    EXPECT_EQ(reply.action, ZEM_DISK_USAGE);
    EXPECT_EQ(reply.total_size, padding);
    EXPECT_EQ(reply.wire_size, 48u);
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(slice_timers(), 0u);
}

TEST_F(TreeUsage, ALargeTreeMeasuresAsASmallOne)
{
    // Nested folders, links in and out of the tree, a FIFO and an empty folder.
    write_file(netdir / "t/a", pattern(10));
    write_file(netdir / "t/sub/deeper/b", pattern(40));
    fs::create_directories(netdir / "t/sub/empty");
    write_file(netdir / "outside.txt", pattern(500));
    fs::create_symlink("a", netdir / "t/to_file");                // its target's 10
    fs::create_symlink("sub", netdir / "t/to_folder");            // not walked
    fs::create_symlink("../outside.txt", netdir / "t/to_outside"); // beneath the served folder: 500
    fs::create_symlink("/etc/hostname", netdir / "t/to_host");    // leaves it: 0
    fs::create_symlink("missing", netdir / "t/dangling");         // 0
    ASSERT_EQ(mkfifo((netdir / "t/sub/fifo").c_str(), 0600), 0);
    const uint64_t expected = 10 + 40 + 10 + 500;
    start_service();

    ask(1, "t");
    const Message small = answer_of(1);
    EXPECT_EQ(small.total_size, expected);

    // The same tree walked across many slices.
    const uint64_t padding = pad(netdir / "t/sub/pad");
    ask(2, "t");
    EXPECT_TRUE(take(kReplies).empty());
    const Message large = answer_of(2);
    EXPECT_EQ(large.action, ZEM_DISK_USAGE);
    EXPECT_EQ(large.total_size, expected + padding);
}

TEST_F(TreeUsage, FoldersThatCannotBeListedAreAnsweredAsBefore)
{
    // The top folder is listed first, "locked" second: it is the only one below.
    const uint64_t padding = pad(netdir / "t");
    write_file(netdir / "t/locked/inside", pattern(777));
    start_service();

    struct Case {
        const char *name;
        long listing; // which folder's listing fails
        int error;
        int32_t action;
        uint64_t size;
        int32_t cause;
    };
    const Case cases[] = {
        {"a folder below it may not be read", 2, EACCES, ZEM_DISK_USAGE, padding, 0},
        {"a folder below it is not permitted", 2, EPERM, ZEM_DISK_USAGE, padding, 0},
        {"a folder below it is gone", 2, ENOENT, ZEM_DISK_USAGE, padding, 0},
        {"the tree itself may not be read", 1, EACCES, ZEM_NOT_FOUND, 0, EACCES},
        {"a folder below it fails to be read", 2, EIO, ZEM_FAILED, 0, EIO},
    };
    int32_t id = 0;
    for (const Case &c : cases) {
        host.clear_reports();
        corvel_fail_call(CORVEL_CALL_FDOPENDIR, c.listing, 1, c.error);
        ask(++id, "t");
        const Message reply = answer_of(id);
        corvel_clear_faults();
        EXPECT_EQ(reply.action, c.action) << c.name;
        EXPECT_EQ(reply.total_size, c.size) << c.name;
        EXPECT_EQ(reply.offset, c.cause) << c.name;
        EXPECT_EQ(host.reports_with(-51961).size(), c.action == ZEM_FAILED ? 1u : 0u) << c.name;
        EXPECT_EQ(table_size(), 0u) << c.name;
    }
}

TEST_F(TreeUsage, AMeasurementEndedEarlyReleasesItsDescriptorsAndSaysNoMore)
{
    pad(netdir / "t/one/two/three");
    start_service();
    const size_t before = open_descriptors();

    // Ended by its requester.
    ask(1, "t");
    host.advance(1);
    EXPECT_GT(open_descriptors(), before) << "the walk holds its folders open";
    terminate(1);
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(slice_timers(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    host.advance(5000);
    EXPECT_TRUE(take(kReplies).empty()) << "an answer after the terminate";

    // The id may be used again, and its measurement ends as any other.
    ask(1, "t");
    EXPECT_EQ(answer_of(1).action, ZEM_DISK_USAGE);

    // Ended by the service's teardown.
    ask(2, "t");
    host.advance(1);
    stop_service();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(slice_timers(), 0u);
    EXPECT_TRUE(take(kReplies).empty()) << "an answer after the teardown";
}

TEST_F(TreeUsage, TheIdlePurgeLeavesAMeasurementThatIsStillWalking)
{
    // The requester of a measurement sends nothing while it waits: a walk
    // longer than the idle timeout is the host's work, not an idle transfer.
    const uint64_t padding = pad(netdir / "t/one");
    host.set_attrib("zem_idle_timeout", "1");
    start_service();
    const size_t before = open_descriptors();

    ask(1, "t");
    host.advance(1);
    host.post([] {
        CZemSvc *service = zem_service_instance();
        service->clock_ms += 10 * ZEM_PURGE_PERIOD_MS;
        purge_transfers(service);
    });
    EXPECT_TRUE(take(kReplies).empty());
    EXPECT_EQ(table_size(), 1u);
    for (int tick = 0; tick < 5000 && messages(kReplies).empty(); ++tick) host.advance(1);
    const std::vector<Message> replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].request_id, 1);
    EXPECT_EQ(replies[0].action, ZEM_DISK_USAGE);
    EXPECT_EQ(replies[0].total_size, padding);
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(slice_timers(), 0u);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TreeUsage, MeasurementsCountAgainstTheTreeBoundAndAnswerOnce)
{
    const uint64_t padding = pad(netdir / "t");
    write_file(netdir / "small/f", pattern(3));
    start_service();

    ask(1, "t");
    ask(2, "t");
    EXPECT_TRUE(take(kReplies).empty());
    // A third tree is refused at once, a small one too.
    ask(3, "small");
    const Message busy = answer_of(3);
    EXPECT_EQ(busy.action, ZEM_FAILED);
    EXPECT_EQ(busy.offset, -51958);
    EXPECT_EQ(host.reports_with(-51958).size(), 1u);
    // A running measurement's id is not started again.
    ask(1, "t");
    const Message again = answer_of(1);
    EXPECT_EQ(again.action, ZEM_FAILED);
    EXPECT_EQ(again.offset, -51966);

    std::vector<Message> replies;
    for (int tick = 0; tick < 100000 && replies.size() < 2; ++tick) {
        for (Message &m : take(kReplies)) replies.push_back(m);
        host.advance(1);
    }
    host.advance(100);
    for (Message &m : take(kReplies)) replies.push_back(m);
    ASSERT_EQ(replies.size(), 2u) << "each measurement answers once";
    EXPECT_NE(replies[0].request_id, replies[1].request_id);
    for (const Message &reply : replies) {
        EXPECT_EQ(reply.action, ZEM_DISK_USAGE);
        EXPECT_EQ(reply.total_size, padding);
    }
    // Their slots are free again.
    ask(4, "small");
    EXPECT_EQ(answer_of(4).total_size, 3u);
}

} // namespace
} // namespace zem::test
