// Several files in one command: requested a few at a time over one
// connection, each written whole, reported in the order given.
#include "test_support.h"

#include "client/commit_batch.h"
#include "wire/zem_request_data.h"

#include <algorithm>
#include <map>

namespace zem::test {
namespace {

// Serves retrieves of the files in `files` (a missing one answers not
// found), each as the service's burst does, but starts only once
// `hold_until` requests have come: a requester that waits for each file
// before asking for the next never gets an answer.
struct ManySender {
    std::map<std::string, std::string> files;
    std::size_t hold_until = 1;
    std::vector<Received> held;
    std::map<std::int32_t, FileSender> senders;
    std::size_t most_moving = 0; // files being sent at once, at most

    void operator()(FakeService &fake, const Received &m) {
        if (m.channel == kRequestChannel && m.action == ZEM_RETRIEVE) {
            held.push_back(m);
            if (held.size() < hold_until && senders.empty()) return;
            for (const Received &request : std::exchange(held, {})) start(fake, request);
            return;
        }
        const auto it = senders.find(m.request_id);
        if (it != senders.end()) it->second(fake, m);
    }

    void start(FakeService &fake, const Received &request) {
        const auto file = files.find(request.source);
        if (file == files.end()) {
            fake.reply(request.request_id, ZEM_NOT_FOUND, 0);
            return;
        }
        const auto sending = static_cast<std::size_t>(
            std::count_if(senders.begin(), senders.end(), [](const auto &s) { return !s.second.done(); }));
        most_moving = std::max(most_moving, sending + 1);
        FileSender &sender = senders[request.request_id];
        sender.content = file->second;
        sender.window = 2;
        sender(fake, request);
    }
};

TEST(GetFiles, SeveralMoveAtOnceAndAreReportedInOrder) {
    const std::vector<std::string> sources = {"a", "b", "missing", "c", "d/a"};
    for (const int depth : {1, 2, 8}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        ScratchDir dir;
        ManySender sender;
        sender.files = {{"a", pattern(3 * kChunk + 1, 1)},
                        {"b", pattern(5, 2)},
                        {"c", ""},
                        {"d/a", pattern(kChunk, 3)}};
        // "d/a" goes where "a" went: it is asked for once "a" is in place.
        sender.hold_until = static_cast<std::size_t>(std::min(depth, 4));
        FakeService fake(kChunk);
        fake.on_message(std::ref(sender));
        auto requester = connect_to(fake);
        ASSERT_TRUE(requester);

        CommitBatch batch;
        TransferOptions options;
        options.batch = &batch;
        std::vector<std::size_t> started, ended;
        std::vector<ErrorKind> kinds;
        Requester::FileEvents events;
        events.started = [&](std::size_t i) -> ProgressFn {
            started.push_back(i);
            return {};
        };
        events.ended = [&](std::size_t i, const Result &result, double) {
            ended.push_back(i);
            kinds.push_back(result.kind);
        };
        requester->get_files(sources, dir.path().string() + "/", options, events, depth);
        ASSERT_TRUE(batch.flush());

        const std::vector<std::size_t> in_order = {0, 1, 2, 3, 4};
        EXPECT_EQ(started, in_order);
        EXPECT_EQ(ended, in_order);
        EXPECT_EQ(kinds, (std::vector<ErrorKind>{ErrorKind::none, ErrorKind::none, ErrorKind::not_found,
                                                 ErrorKind::none, ErrorKind::none}));
        EXPECT_EQ(read_file(dir / "a"), sender.files["d/a"]);
        EXPECT_EQ(read_file(dir / "b"), sender.files["b"]);
        EXPECT_EQ(read_file(dir / "c"), "");
        EXPECT_TRUE(dir.hidden_entries().empty());
        EXPECT_LE(sender.most_moving, static_cast<std::size_t>(depth));
        if (depth > 1) {
            EXPECT_GE(sender.most_moving, 2u);
        }
    }
}

// A broken connection ends every file still moving, each kept for --resume
// and reported, and no further file starts.
TEST(GetFiles, ABrokenConnectionEndsEveryFileStillMoving) {
    ScratchDir dir;
    int retrieves = 0;
    FakeService fake(kChunk);
    fake.on_message([&](FakeService &f, const Received &m) {
        if (m.channel != kRequestChannel || m.action != ZEM_RETRIEVE) return;
        // A chunk of each of the first two, then the connection drops.
        const std::string data = pattern(kChunk, 4);
        f.chunk(m.request_id, data.data(), kChunk, 0, 10 * kChunk);
        if (++retrieves == 2) f.refuse("host busy: the host shuts down");
    });
    auto requester = connect_to(fake);
    ASSERT_TRUE(requester);
    std::vector<std::pair<std::size_t, Result>> results;
    Requester::FileEvents events;
    events.ended = [&](std::size_t i, const Result &result, double) { results.emplace_back(i, result); };
    requester->get_files({"x", "y", "z"}, dir.path().string() + "/", {}, events, 2);

    ASSERT_EQ(results.size(), 2u);
    for (const auto &[i, result] : results) {
        EXPECT_EQ(result.kind, ErrorKind::connection) << result.message;
        EXPECT_NE(result.message.find("--resume"), std::string::npos) << result.message;
    }
    EXPECT_EQ(retrieves, 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "z"));
}

} // namespace
} // namespace zem::test
