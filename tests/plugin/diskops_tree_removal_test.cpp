// A tree's removal in slices from a timer: a tree larger than one slice is
// answered later, other requests are served meanwhile, what it removes and
// answers is what a removal in one go does, and a removal that ends early
// leaves what it has not reached, releases its descriptors and says nothing
// more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "corvel.h"
#include "corvel_io.h"
#include "sliced_walk_fixture.h"
#include "frame/service_factory.h"
#include "frame/zem_report.h"
#include "service/transfers.h"
#include "service/zem_svc.h"

namespace zem::test {
namespace {

class TreeRemoval : public SlicedWalkTest {
protected:
    // Nested folders, links in and out of the tree, a FIFO and an empty
    // folder; with `padded` enough files for many slices.
    static void make_tree(const fs::path &top, bool padded)
    {
        write_file(top / "a", pattern(10));
        write_file(top / "sub/deeper/b", pattern(40));
        fs::create_directories(top / "sub/empty");
        fs::create_symlink("a", top / "to_file");
        fs::create_symlink("sub", top / "to_folder");
        fs::create_symlink("../../outside", top / "sub/to_outside");
        fs::create_symlink("missing", top / "dangling");
        ASSERT_EQ(mkfifo((top / "sub/fifo").c_str(), 0600), 0);
        if (padded) pad(top / "sub/pad");
    }
    // Every entry below dir (links not followed), by its path from dir.
    static std::set<std::string> entries(const fs::path &dir)
    {
        std::set<std::string> found;
        if (!fs::exists(fs::symlink_status(dir))) return found;
        found.insert(".");
        for (const auto &entry : fs::recursive_directory_iterator(dir))
            found.insert(entry.path().lexically_relative(dir).string());
        return found;
    }

    void remove_tree(int32_t id, const std::string &remote)
    {
        Request request;
        request.request_id = id;
        request.action = ZEM_REMOVE;
        request.flags = ZEM_FLAG_DIRECTORY;
        request.source = remote;
        send_request(request);
    }
};

TEST_F(TreeRemoval, ASmallRetrieveIsAnsweredWhileALargeTreeIsRemoved)
{
    pad(netdir / "big/a");
    pad(netdir / "big/b/c");
    write_file(netdir / "small.txt", pattern(4096));
    start_service();

    remove_tree(1, "big");
    EXPECT_TRUE(take(kReplies).empty()) << "a tree larger than a slice answered at once";
    EXPECT_EQ(table_size(), 1u);
    EXPECT_EQ(slice_timers(), 1u);

    // The service thread is free: the retrieve is served between slices.
    EXPECT_TRUE(retrieve_file(2, "small.txt") == pattern(4096));
    // A second removal under the running one's id is refused; the first goes on.
    remove_tree(1, "big");
    const std::vector<Message> meanwhile = take(kReplies);
    ASSERT_EQ(meanwhile.size(), 1u);
    EXPECT_EQ(meanwhile[0].action, ZEM_RC_TRANSFER_REFUSED);
    EXPECT_TRUE(fs::exists(netdir / "big")) << "the removal ended before its answer";

    const Message reply = answer_of(1);
    EXPECT_EQ(reply.action, ZEM_ACK);
    EXPECT_EQ(reply.final, 1);
    EXPECT_FALSE(fs::exists(netdir / "big"));
    EXPECT_TRUE(fs::exists(netdir / "small.txt"));
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(slice_timers(), 0u);
}

TEST_F(TreeRemoval, RemovesAndAnswersAsARemovalInOneGo)
{
    // Each case removes one copy of the tree in one go (as the service once
    // did) and another through the service, with the same call failing in
    // both: the same entries must stay and the answer be the one the old
    // status gave.
    struct Case {
        const char *name;
        int call; // the failing call, none with CORVEL_CALL_COUNT
        long nth;
        int error;
    };
    const Case cases[] = {
        {"nothing fails", CORVEL_CALL_COUNT, 0, 0},
        {"an entry may not be removed", CORVEL_CALL_UNLINKAT, 3, EACCES},
        {"an entry fails to be removed", CORVEL_CALL_UNLINKAT, 5, EIO},
        {"a folder below cannot be listed", CORVEL_CALL_FDOPENDIR, 2, EACCES},
        {"a listing fails midway", CORVEL_CALL_READDIR, 4, EIO},
    };
    fs::create_directories(netdir / "outside");
    write_file(netdir / "outside/kept", pattern(7));
    start_service();
    int32_t id = 0;
    for (const bool padded : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (padded ? ", in many slices" : ", in one slice"));
            const fs::path old_way = root / "old";
            fs::remove_all(old_way);
            make_tree(old_way / "t", padded);
            fs::remove_all(netdir / "t");
            make_tree(netdir / "t", padded);

            const int parent = open(old_way.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(parent, 0);
            if (c.call != CORVEL_CALL_COUNT) corvel_fail_call(c.call, c.nth, 1, c.error);
            const os_status old_status = os_remove_tree_at(parent, "t");
            corvel_clear_faults();
            close(parent);
            if (c.call != CORVEL_CALL_COUNT) {
                EXPECT_NE(old_status, OS_STATUS_SUCCESS) << "the fault was not reached";
            }

            host.clear_reports();
            if (c.call != CORVEL_CALL_COUNT) host.post([&c] { corvel_fail_call(c.call, c.nth, 1, c.error); });
            remove_tree(++id, "t");
            const Message reply = answer_of(id);
            host.post([] { corvel_clear_faults(); });

            EXPECT_EQ(entries(netdir / "t"), entries(old_way / "t"));
            switch (old_status) {
            case OS_STATUS_SUCCESS: EXPECT_EQ(reply.action, ZEM_ACK); break;
            case OS_STATUS_ACCESS_DENIED:
                EXPECT_EQ(reply.action, -42);
                EXPECT_EQ(reply.offset, EACCES);
                EXPECT_EQ(host.reports_with(-51971).size(), 1u);
                break;
            default:
                EXPECT_EQ(old_status, OS_STATUS_IO_ERROR);
                EXPECT_EQ(reply.action, -43);
                EXPECT_EQ(host.reports_with(-51972).size(), 1u);
                break;
            }
            EXPECT_EQ(reply.final, 1);
            EXPECT_TRUE(read_file(netdir / "outside/kept") == pattern(7)) << "a link was followed out";
            EXPECT_EQ(table_size(), 0u);
            EXPECT_EQ(slice_timers(), 0u);
        }
    }
}

TEST_F(TreeRemoval, TheServedDirectoryAndMissingTreesAreAnsweredAsBefore)
{
    write_file(netdir / "kept.txt", "kept");
    start_service();

    remove_tree(1, ".");
    const Message served = answer_of(1);
    EXPECT_EQ(served.action, ZEM_RC_REMOVE_BASE_REFUSED);
    EXPECT_EQ(host.reports_with(ZEM_RC_REMOVE_BASE_REFUSED).size(), 1u);
    EXPECT_TRUE(fs::exists(netdir / "kept.txt"));

    remove_tree(2, "missing");
    const Message missing = answer_of(2);
    EXPECT_EQ(missing.action, -47);
    EXPECT_EQ(host.reports_with(ZEM_RC_NOT_FOUND).size(), 1u);
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(TreeRemoval, ARemovalEndedEarlyReleasesItsDescriptorsAndSaysNoMore)
{
    pad(netdir / "t/one/two/three");
    pad(netdir / "u/one");
    start_service();
    const size_t before = open_descriptors();

    // Ended by its requester: what it reached is removed, the rest stays.
    remove_tree(1, "t");
    host.advance(1);
    EXPECT_GT(open_descriptors(), before) << "the removal holds its folders open";
    terminate(1);
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(slice_timers(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    host.advance(5000);
    EXPECT_TRUE(take(kReplies).empty()) << "an answer after the terminate";
    EXPECT_TRUE(fs::exists(netdir / "t/one/two/three"));

    // The id may be used again, and its removal ends as any other.
    remove_tree(1, "t");
    EXPECT_EQ(answer_of(1).action, ZEM_ACK);
    EXPECT_FALSE(fs::exists(netdir / "t"));

    // Ended by the service's teardown.
    remove_tree(2, "u");
    host.advance(1);
    stop_service();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(slice_timers(), 0u);
    EXPECT_TRUE(take(kReplies).empty()) << "an answer after the teardown";
    EXPECT_TRUE(fs::exists(netdir / "u/one"));
}

TEST_F(TreeRemoval, TheIdlePurgeLeavesARemovalThatIsStillWorking)
{
    pad(netdir / "t/one");
    host.set_attrib("zem_idle_timeout", "1");
    start_service();
    const size_t before = open_descriptors();

    remove_tree(1, "t");
    host.advance(1);
    host.post([] {
        CZemSvc *service = zem_service_instance();
        service->clock_ms += 10 * ZEM_PURGE_PERIOD_MS;
        purge_transfers(service);
    });
    EXPECT_TRUE(take(kReplies).empty());
    EXPECT_EQ(table_size(), 1u);
    const Message reply = answer_of(1);
    EXPECT_EQ(reply.action, ZEM_ACK);
    EXPECT_FALSE(fs::exists(netdir / "t"));
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
} // namespace zem::test
