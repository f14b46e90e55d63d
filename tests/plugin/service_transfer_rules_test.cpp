// The rules of a transfer's life: only records of its kind reach it, a
// prepared transfer binds to its first action, acknowledgements act on
// retrieves alone, every transfer ends when it sees no record for the idle
// time, and a store ended that way is not started anew by its late chunks.
#include <dirent.h>

#include <cerrno>
#include <set>

#include "diskops/file_operations.h"
#include "frame/service_factory.h"
#include "plugin_fixture.h"
#include "service/transfers.h"

namespace zem::test {
namespace {

class TransferRules : public PluginTest {
protected:
    void start_with(int buffer, int window)
    {
        host.set_attrib("zem_buffer_size", std::to_string(buffer));
        host.set_attrib("zem_window_size", std::to_string(window));
        start_service();
    }
    static Request request(int32_t id, int32_t action, const std::string &path, int32_t flags = 0)
    {
        Request r;
        r.request_id = id;
        r.action = action;
        r.flags = flags;
        r.source = path;
        r.destination = path;
        return r;
    }
    static Request chunk(int32_t id, const std::string &path, const std::string &bytes, int32_t final,
                         int32_t flags = 0)
    {
        Request r = request(id, ZEM_STORE, path, flags);
        r.data.assign(bytes.begin(), bytes.end());
        r.final = final;
        return r;
    }
    // Sends and returns the replies (data chunks are left for messages()).
    std::vector<Message> replies_to(const Request &r)
    {
        host.clear_sent();
        send_request(r);
        return messages(kReplies);
    }
    // Acknowledges until the final chunk; the bytes that came.
    std::string drain(int32_t id, std::string received = {})
    {
        for (int rounds = 0; rounds < 100000; ++rounds) {
            const auto chunks = take(kData);
            if (chunks.empty()) break;
            bool final = false;
            for (const Message &c : chunks) {
                received.append(c.data.begin(), c.data.end());
                final = final || c.final;
            }
            if (final) break;
            for (size_t i = 0; i < chunks.size(); ++i) send_ack(id);
        }
        return received;
    }
    static size_t count_entries(const char *directory)
    {
        size_t count = 0;
        if (DIR *dir = ::opendir(directory)) {
            while (::readdir(dir)) ++count;
            ::closedir(dir);
        }
        return count;
    }
};

TEST_F(TransferRules, RecordsOfAnotherKindAreRefusedAndChangeNothing)
{
    start_with(16, 1);
    const std::string retrieved = pattern(100, 2);
    write_file(netdir / "r.bin", retrieved);
    write_file(netdir / "tree/t.txt", pattern(300, 3));
    write_file(netdir / "victim.txt", "keep");

    // The running transfers: a file store, a file retrieve, a tree store
    // (its first chunk empty) and a tree retrieve.
    ASSERT_EQ(replies_to(chunk(1, "s.bin", "first-", 0)).at(0).action, ZEM_ACK);
    replies_to(request(2, ZEM_RETRIEVE, "r.bin"));
    const auto first = messages(kData);
    ASSERT_EQ(first.size(), 1u);
    const std::string got_2(first[0].data.begin(), first[0].data.end());
    // A record of the same kind reaches it: the window of one is full.
    replies_to(request(2, ZEM_RETRIEVE, "r.bin"));
    EXPECT_TRUE(messages(kData).empty());
    ASSERT_EQ(replies_to(chunk(3, "tdest", "", 0, ZEM_FLAG_DIRECTORY)).at(0).action, ZEM_ACK);
    replies_to(request(4, ZEM_RETRIEVE, "tree", ZEM_FLAG_DIRECTORY));
    ASSERT_EQ(table_size(), 4u);
    host.clear_reports();

    enum Answer { ack_0, ack_1, failed, none };
    struct Case {
        const char *what;
        Request record;
        Answer answer;
    };
    const std::vector<Case> cases = {
        {"retrieve for a store", request(1, ZEM_RETRIEVE, "victim.txt"), failed},
        {"remove for a store", request(1, ZEM_REMOVE, "victim.txt"), ack_1},
        {"tree store chunk for a file store", chunk(1, "victim.txt", "x", 1, ZEM_FLAG_DIRECTORY), ack_0},
        {"prepare for a store", request(1, ZEM_PREPARE, "victim.txt"), none},
        {"store chunk for a retrieve", chunk(2, "victim.txt", "evil", 1), ack_0},
        {"remove for a retrieve", request(2, ZEM_REMOVE, "victim.txt"), ack_1},
        {"tree retrieve for a file retrieve", request(2, ZEM_RETRIEVE, "tree", ZEM_FLAG_DIRECTORY), failed},
        {"file store chunk for a tree store", chunk(3, "victim.txt", "evil", 1), ack_0},
        {"tree remove for a tree store", request(3, ZEM_REMOVE, "tree", ZEM_FLAG_DIRECTORY), ack_1},
        {"file retrieve for a tree retrieve", request(4, ZEM_RETRIEVE, "victim.txt"), failed},
        {"tree store chunk for a tree retrieve", chunk(4, "tree", "x", 1, ZEM_FLAG_DIRECTORY), ack_0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto replies = replies_to(c.record);
        EXPECT_TRUE(messages(kData).empty());
        if (c.answer == none) {
            EXPECT_TRUE(replies.empty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].request_id, c.record.request_id);
        if (c.answer == failed) {
            EXPECT_EQ(replies[0].action, ZEM_FAILED);
            EXPECT_EQ(replies[0].offset, -51966);
        } else {
            EXPECT_EQ(replies[0].action, -51966);
            EXPECT_EQ(replies[0].final, c.answer == ack_1 ? 1 : 0);
        }
    }
    EXPECT_EQ(host.reports_with(-51966).size(), cases.size());
    EXPECT_EQ(table_size(), 4u);
    EXPECT_EQ(read_file(netdir / "victim.txt"), "keep");
    EXPECT_TRUE(fs::exists(netdir / "tree/t.txt"));

    // Each transfer goes on as if nothing had come.
    EXPECT_EQ(replies_to(chunk(1, "s.bin", "last", 1)).at(0).final, 1);
    EXPECT_EQ(read_file(netdir / "s.bin"), "first-last");
    host.clear_sent();
    send_ack(2);
    EXPECT_EQ(drain(2, got_2), retrieved);
}

TEST_F(TransferRules, PreparedTransferTakesItsFirstActionsKindAndPath)
{
    start_with(16, 1);
    // The store writes the prepared destination, mapped and confined like
    // any store's: never the absolute path as it stands.
    Request prepare = request(11, ZEM_PREPARE, "p.bin");
    prepare.destination = "/outside/abs.bin";
    EXPECT_TRUE(replies_to(prepare).empty());
    const auto acks = replies_to(chunk(11, "ignored.bin", "prepared store", 1));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].action, ZEM_ACK);
    EXPECT_EQ(read_file(netdir / "outside/abs.bin"), "prepared store");
    EXPECT_FALSE(fs::exists("/outside/abs.bin"));
    EXPECT_FALSE(fs::exists(netdir / "ignored.bin"));

    // A prepared retrieve carries the retrieve's action in its chunks and
    // runs to its end under acknowledgements.
    const std::string content = pattern(40, 5);
    write_file(netdir / "p.bin", content);
    replies_to(request(12, ZEM_PREPARE, "p.bin"));
    host.clear_sent();
    send_request(request(12, ZEM_RETRIEVE, "ignored-name"));
    const auto first = messages(kData);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].action, ZEM_RETRIEVE);
    EXPECT_EQ(drain(12), content);
    EXPECT_EQ(messages(kReplies).size(), 0u);
    EXPECT_EQ(table_size(), 0u) << "the completed retrieve is gone";

    // A prepared transfer binds once: a second prepare changes nothing, a
    // record of another kind afterwards is refused.
    replies_to(request(13, ZEM_PREPARE, "p.bin"));
    EXPECT_TRUE(replies_to(request(13, ZEM_PREPARE, "other")).empty());
    EXPECT_TRUE(host.reports_with(-51966).empty());
    replies_to(request(13, ZEM_RETRIEVE, "p.bin"));
    const auto refused = replies_to(chunk(13, "p.bin", "x", 1));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].action, -51966);
    EXPECT_EQ(read_file(netdir / "p.bin"), content);
}

TEST_F(TransferRules, AcknowledgementsForAStoreChangeNothing)
{
    start_with(16, 20);
    ASSERT_EQ(replies_to(chunk(21, "a.bin", "0123456789", 0)).at(0).action, ZEM_ACK);
    for (const auto &[action, final] : std::vector<std::pair<int, int>>{{ZEM_ACK, 0}, {ZEM_ACK, 1}, {ZEM_FAILED, 0}}) {
        host.clear_sent();
        send_ack(21, action, final);
        EXPECT_TRUE(host.sent_log().empty());
        EXPECT_EQ(table_size(), 1u);
    }
    // The next chunk lands after the first: the file was never restarted.
    const auto last = replies_to(chunk(21, "a.bin", "abc", 1));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].action, ZEM_ACK);
    EXPECT_EQ(last[0].final, 1);
    EXPECT_EQ(read_file(netdir / "a.bin"), "0123456789abc");
}

TEST_F(TransferRules, EveryKindEndsAfterTheIdleTimeAsATerminateWouldEndIt)
{
    start_with(512, 1);
    write_file(netdir / "r.bin", pattern(5000, 6));
    write_file(netdir / "tree/a.txt", pattern(5000, 7));
    const size_t descriptors = count_entries("/proc/self/fd");
    const size_t threads = count_entries("/proc/self/task");

    replies_to(chunk(31, "s.bin", "part", 0));                        // file store: open file
    replies_to(request(32, ZEM_RETRIEVE, "r.bin"));                   // file retrieve: open file
    replies_to(chunk(33, "tdest", "", 0, ZEM_FLAG_DIRECTORY));        // tree store: worker thread
    replies_to(request(34, ZEM_RETRIEVE, "tree", ZEM_FLAG_DIRECTORY)); // tree retrieve
    replies_to(request(35, ZEM_PREPARE, "r.bin"));                    // prepared
    replies_to(request(36, ZEM_RETRIEVE, "missing.bin"));             // failed, kept
    replies_to(request(37, ZEM_RETRIEVE, "r.bin"));                   // kept busy by acknowledgements
    ASSERT_EQ(table_size(), 7u);
    EXPECT_GT(count_entries("/proc/self/fd"), descriptors);
    EXPECT_GT(count_entries("/proc/self/task"), threads);

    // Records come for 37 alone. 120 s is the default: two purge ticks
    // leave everything, the third ends all but the active one.
    for (int tick = 0; tick < 3; ++tick) {
        host.advance(30000);
        send_ack(37);
        host.advance(30000);
        EXPECT_EQ(table_size(), tick < 2 ? 7u : 1u) << "tick " << tick + 1;
    }
    const auto idle = host.reports_with(-51967);
    ASSERT_EQ(idle.size(), 6u);
    std::set<int> ended;
    for (const Report &r : idle) {
        ended.insert(r.int_arg(0));
        EXPECT_EQ(r.int_arg(1), 120);
    }
    EXPECT_EQ(ended, (std::set<int>{31, 32, 33, 34, 35, 36}));
    send_request(request(37, ZEM_TERMINATE, ""));
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(count_entries("/proc/self/fd"), descriptors) << "every file and stream is closed";
    EXPECT_EQ(count_entries("/proc/self/task"), threads) << "the extraction's worker is joined";
    // The store never became whole: no file under its name, its part kept.
    EXPECT_FALSE(fs::exists(netdir / "s.bin"));
    EXPECT_EQ(read_file(netdir / ".s.bin.zem-part"), "part");
}

TEST_F(TransferRules, IdleTimeoutIsAHostSetting)
{
    host.set_attrib("zem_idle_timeout", "60");
    start_with(512, 1);
    replies_to(chunk(41, "s.bin", "part", 0));
    host.advance(60000);
    EXPECT_EQ(table_size(), 1u) << "stamped for the end of the first period";
    host.advance(60000);
    EXPECT_EQ(table_size(), 0u);

    // Anything else than a whole number of seconds from 1 on is the default.
    int32_t id = 42;
    for (const char *odd : {"0", "-5", "ten", "12x", ""}) {
        SCOPED_TRACE(odd);
        host.set_attrib("zem_idle_timeout", odd);
        replies_to(chunk(id++, "s.bin", "part", 0));
        host.advance(120000);
        EXPECT_EQ(table_size(), 1u);
        host.advance(60000);
        EXPECT_EQ(table_size(), 0u);
    }
}

TEST_F(TransferRules, ImageBeingMadeCountsAsActivity)
{
    start_with(512, 1);
    write_file(netdir / "big.bin", pattern(4u << 20, 8));
    Request image = request(45, ZEM_RETRIEVE, "big.bin.gzl", ZEM_FLAG_GZL);
    replies_to(image);
    // Hold the compression where it is: its timer goes, the work it has
    // left stays, as if every step took a long time.
    host.post([this] {
        auto *operation = static_cast<CFileOperations *>(find_operation(zem_service_instance(), 45));
        ASSERT_NE(operation, nullptr);
        ASSERT_TRUE(operation->busy());
        host.api()->host_remove_timer(host.handle(), operation->gz_timer);
        operation->gz_timer = 0;
    });
    host.advance(10 * 60000);
    EXPECT_EQ(table_size(), 1u);
    EXPECT_TRUE(host.reports_with(-51967).empty());
    send_request(request(45, ZEM_TERMINATE, ""));
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(TransferRules, LateChunksOfAStoreEndedForIdlenessAreRefused)
{
    start_with(16, 1);
    replies_to(chunk(51, "late.bin", "head-", 0));
    host.advance(180000);
    ASSERT_EQ(table_size(), 0u);

    // The rest arrives: it must not start the file anew at offset 0 and be
    // acknowledged as whole.
    for (int32_t final : {0, 1}) {
        const auto replies = replies_to(chunk(51, "late.bin", "tail", final));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].action, -51967);
        EXPECT_EQ(replies[0].final, 0);
    }
    EXPECT_FALSE(fs::exists(netdir / "late.bin"));
    EXPECT_EQ(read_file(netdir / ".late.bin.zem-part"), "head-");
    EXPECT_EQ(table_size(), 0u);
    // Other ids store as ever.
    EXPECT_EQ(replies_to(chunk(52, "other.bin", "x", 1)).at(0).action, ZEM_ACK);

    // A terminate forgets the mark: the id may start a new store.
    send_request(request(51, ZEM_TERMINATE, ""));
    EXPECT_EQ(replies_to(chunk(51, "late.bin", "new", 1)).at(0).action, ZEM_ACK);
    EXPECT_EQ(read_file(netdir / "late.bin"), "new");

    // Marks also go after ten idle times.
    replies_to(chunk(53, "late3.bin", "head", 0));
    host.advance(180000);
    EXPECT_EQ(replies_to(chunk(53, "late3.bin", "x", 1)).at(0).action, -51967);
    host.advance(10 * 120000);
    EXPECT_EQ(replies_to(chunk(53, "late3.bin", "again", 1)).at(0).action, ZEM_ACK);
    EXPECT_EQ(read_file(netdir / "late3.bin"), "again");
}

TEST_F(TransferRules, TerminateAndCompletionLeaveNoMark)
{
    start_with(16, 1);
    replies_to(chunk(61, "t.bin", "old", 0));
    send_request(request(61, ZEM_TERMINATE, ""));
    EXPECT_EQ(table_size(), 0u);
    const auto reused = replies_to(chunk(61, "t.bin", "reused", 1));
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(reused[0].action, ZEM_ACK);
    EXPECT_EQ(read_file(netdir / "t.bin"), "reused");
    // The completed store above leaves no mark either.
    EXPECT_EQ(replies_to(chunk(61, "t.bin", "again", 1)).at(0).action, ZEM_ACK);
    EXPECT_TRUE(host.reports_with(-51967).empty());
}

TEST_F(TransferRules, FailedBurstsAreAnsweredAtOnce)
{
    start_with(16, 1);
    write_file(netdir / "f.bin", pattern(64, 9));
    replies_to(request(71, ZEM_RETRIEVE, "f.bin"));
    ASSERT_EQ(messages(kData).size(), 1u);
    // The burst an acknowledgement starts cannot send its chunk.
    host.clear_sent();
    host.fail_sends(kData, -9, 1);
    send_ack(71);
    const auto replies = messages(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, ZEM_FAILED);
    EXPECT_EQ(replies[0].request_id, 71);
    EXPECT_EQ(host.reports_with(-51993).size(), 1u);
}

} // namespace
} // namespace zem::test
