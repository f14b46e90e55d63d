// Every system call an operation makes on the served directory, and every
// allocation, made to fail one at a time: at each step the requester hears a
// failure that names its cause (or a success whose bytes are exact), no
// descriptor stays open, no transfer stays behind, the old file is whole and
// the next request is served.
//
// ZEM_FAULT_SWEEP=full sweeps every call with every kind of fault; by
// default each operation is swept whole with EIO and with ENOSPC from the
// Nth call on, and every third call with the other kinds.
#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "child_process.h"
#include "corvel.h"
#include "corvel_io.h"
#include "plugin_fixture.h"
#include "trellis.h"

namespace zem::test {
namespace {

// How the Nth call fails: once, or that call and every one after it.
struct FaultKind {
    // Printed in each step's trace and as the heading of the kind's line in the figures.
    const char *name;
    // For a lasting kind, sweep() passes a count of LONG_MAX instead of 1 to corvel_fail_call.
    int error;     // an errno, CORVEL_SHORT_TRANSFER, or 0 for an allocation
    bool lasting;  // every call from the Nth on fails
    // When false and the sweep is not full, sweep() tries every third call (n = 1, 4, 7, ...). EIO
    // once, ENOSPC from then on and allocation faults are tried at every call in either mode.
    bool in_short_run;
};

// Swept in this order for each operation; the entry with error 0 takes the allocation path in
// sweep() instead of corvel_fail_call.
const FaultKind kKinds[] = {
    {"EIO once", EIO, false, true},
    {"ENOSPC from then on", ENOSPC, true, true},
    {"EIO from then on", EIO, true, false},
    {"EDQUOT once", EDQUOT, false, false},
    {"EINTR once", EINTR, false, false},
    {"a short transfer", CORVEL_SHORT_TRANSFER, false, false},
    {"an allocation", 0, false, true},
};

bool full_sweep()
{
    const char *value = std::getenv("ZEM_FAULT_SWEEP");
    // Only the exact value "full" widens the sweep; an unset variable or any other value keeps the
    // default.
    return value != nullptr && std::string(value) == "full";
}

size_t open_descriptors()
{
    size_t count = 0;
    // Counts the entries of /proc/self/fd, so this is Linux-only. sweep() compares two counts
    // taken the same way, so only their difference matters.
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

bool is_failure(const Message &m)
{
    // A negative action or one of the three failure codes is a failure; anything else, such as
    // ZEM_ACK or ZEM_DISK_USAGE, is not.
    return m.action < 0 || m.action == ZEM_NOT_FOUND || m.action == ZEM_NO_SPACE || m.action == ZEM_FAILED;
}

// What the requester saw of one operation.
struct Outcome {
    // Stays false when gather() ran out of rounds or the reply was of an unexpected kind; sweep()
    // then fails the step.
    bool answered = false; // a success or a failure came, never silence
    bool succeeded = false;
    // The reply's offset when non-zero, else its action: a ZEM_FAILED reply with offset EISDIR
    // gives EISDIR, one with offset 0 gives ZEM_FAILED.
    int32_t cause = 0;     // a failure's cause
    std::string bytes;     // what a retrieve delivered
    // Set only where the step was not answered, for the failure message.
    std::string silence;   // where the service went silent
};

class FaultSweep : public PluginTest {
protected:
    // A small buffer and window, so the 12411 bytes of new_content() span several buffers and
    // windows and each boundary gets its calls faulted.
    void SetUp() override
    {
        PluginTest::SetUp();
        host.set_attrib("zem_buffer_size", "4096");
        host.set_attrib("zem_window_size", "4");
        start_service();
        // The test's own decoding of what the service sent allocates too.
        trellis_exempt_this_thread(1);
    }
    void TearDown() override
    {
        // Undoes the exemption before the base teardown, the reverse of the order in SetUp().
        trellis_exempt_this_thread(0);
        PluginTest::TearDown();
    }

    // The replies and chunks the service sends, gathered until `done` says
    // the operation has ended; timers and worker threads get their turn.
    template <class Done>
    void gather(std::vector<Message> *replies, std::vector<Message> *chunks, Done done)
    {
        // At most 400 rounds. Round 0 only reads what is already sent; each later round moves the
        // host clock one step, and from round 21 on also sleeps 1 ms, so the service is judged
        // silent only after at least 379 ms of real waiting.
        for (int round = 0; round < 400 && !done(); ++round) {
            if (round > 0) {
                host.advance(1);
                if (round > 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (Message &m : messages(kReplies)) replies->push_back(m);
            for (Message &m : messages(kData)) chunks->push_back(m);
            // Cleared each round, so a message is never gathered twice.
            host.clear_sent();
        }
    }

    void terminate(int32_t id)
    {
        Request end;
        end.request_id = id;
        end.action = ZEM_TERMINATE;
        send_request(end);
        // Its own answer is dropped so it cannot reach the next gather().
        host.clear_sent();
    }

    // A store of `content` in chunks of B; each chunk must be answered.
    Outcome store(int32_t id, const std::string &remote, const std::string &content, int32_t flags)
    {
        Outcome outcome;
        size_t position = 0;
        // A do-while, so even empty content sends one chunk.
        do {
            // The position before next_store_chunk() moves it, kept for the silence message.
            const size_t at = position;
            const Request chunk = next_store_chunk(id, remote, content, &position, flags);
            send_request(chunk);
            std::vector<Message> replies, chunks;
            gather(&replies, &chunks, [&] { return !replies.empty(); });
            if (replies.empty()) {
                outcome.silence = "no answer to the chunk at " + std::to_string(at);
                return outcome;
            }
            const Message &reply = replies.front();
            if (is_failure(reply)) {
                outcome.answered = true;
                // Same cause rule as the Outcome field: offset first, action as fallback.
                outcome.cause = reply.offset != 0 ? reply.offset : reply.action;
                return outcome;
            }
            // A reply that is neither a failure nor an acknowledgement leaves answered false, so
            // sweep() reports it as silence.
            if (reply.action != ZEM_ACK) {
                outcome.silence = "an answer of action " + std::to_string(reply.action);
                return outcome;
            }
            if (reply.final) {
                // A final acknowledgement counts only if the chunk just sent was the final one; an
                // early one leaves both answered and succeeded false.
                outcome.answered = outcome.succeeded = chunk.final == 1;
                return outcome;
            }
        } while (position < content.size());
        // Every chunk was sent and acknowledged, but none of the acknowledgements was final.
        outcome.silence = "no final acknowledgement";
        return outcome;
    }

    // A retrieve acknowledged chunk by chunk until its final chunk or a
    // failure.
    Outcome retrieve(int32_t id, const std::string &remote, int32_t flags)
    {
        Outcome outcome;
        send_request(request_for(id, ZEM_RETRIEVE, remote, flags));
        for (int acks = 0; acks < 100000; ++acks) {
            std::vector<Message> replies, chunks;
            gather(&replies, &chunks, [&] { return !replies.empty() || !chunks.empty(); });
            // A failure anywhere among the gathered replies wins over chunks gathered in the same
            // rounds.
            for (const Message &reply : replies) {
                if (is_failure(reply)) {
                    outcome.answered = true;
                    outcome.cause = reply.offset != 0 ? reply.offset : reply.action;
                    return outcome;
                }
            }
            if (chunks.empty()) {
                outcome.silence = "no chunk and no failure after " + std::to_string(outcome.bytes.size()) + " bytes";
                return outcome;
            }
            for (const Message &chunk : chunks) {
                outcome.bytes.append(chunk.data.begin(), chunk.data.end());
                // The final chunk is not acknowledged; the transfer's end is left to terminate()
                // in sweep().
                if (chunk.final) {
                    outcome.answered = outcome.succeeded = true;
                    return outcome;
                }
                // Each non-final chunk is acknowledged on its own, so the service can send the
                // next window.
                send_ack(id);
            }
        }
        outcome.silence = "a retrieve without end";
        return outcome;
    }

    // A request answered by one reply: a remove or a disk usage.
    Outcome ask(int32_t id, int32_t action, const std::string &remote, int32_t flags, Message *answer = nullptr)
    {
        Outcome outcome;
        send_request(request_for(id, action, remote, flags));
        std::vector<Message> replies, chunks;
        gather(&replies, &chunks, [&] { return !replies.empty(); });
        if (replies.empty()) {
            outcome.silence = "no answer";
            return outcome;
        }
        // Unlike store(), any single reply counts as answered; only its kind decides success.
        outcome.answered = true;
        if (is_failure(replies.front())) {
            outcome.cause = replies.front().offset != 0 ? replies.front().offset : replies.front().action;
        } else {
            outcome.succeeded = true;
            // Written only on success, so a failed step leaves the caller's answer as it was.
            if (answer) *answer = replies.front();
        }
        return outcome;
    }

    // One operation swept: prepare() lays out the served files, run() makes
    // the request, check() judges the files after it.
    struct Operation {
        const char *name;
        std::function<void()> prepare;
        std::function<Outcome(int32_t id)> run;
        std::function<void(const Outcome &)> check;
    };

    void sweep(const Operation &operation)
    {
        const bool full = full_sweep();
        for (const FaultKind &kind : kKinds) {
            // Every call for a full sweep or a short-run kind, otherwise every third.
            const long stride = full || kind.in_short_run ? 1 : 3;
            long steps = 0, faults = 0, failures_seen = 0;
            for (long n = 1;; n += stride) {
                SCOPED_TRACE(std::string(operation.name) + ", " + kind.name + " at call " + std::to_string(n));
                // prepare() runs before the descriptor count, so files it opens or closes do not
                // skew the comparison.
                operation.prepare();
                host.clear_reports();
                const size_t descriptors = open_descriptors();
                // next_id is shared with stream_of() and the follow-up retrieve, so no two
                // requests in a test share an id.
                const int32_t id = static_cast<int32_t>(++next_id);
                bool reached = false;
                Outcome outcome;
                if (kind.error == 0) {
                    // The allocation counters are reset and the fault armed through host.post,
                    // just before the run.
                    host.post([n] {
                        trellis_stats_reset();
                        trellis_fail_allocations(n - 1, 1);
                    });
                    outcome = operation.run(id);
                    host.post([&reached, n] {
                        // The fault was reached only if the run made at least n allocations after
                        // the reset.
                        reached = trellis_allocation_count() >= static_cast<uint64_t>(n);
                        trellis_fail_reset();
                    });
                } else {
                    // The Nth call fails with the kind's error, once, or from then on when the
                    // kind is lasting.
                    corvel_fail_call(CORVEL_CALL_ANY, n, kind.lasting ? LONG_MAX : 1, kind.error);
                    outcome = operation.run(id);
                    // reached is read before corvel_clear_faults(), which comes after it.
                    reached = corvel_call_faults_made() > 0;
                    corvel_clear_faults();
                }
                ++steps;
                // Usually one step fewer than steps, since the loop ends at the first step whose
                // fault is not reached.
                faults += reached;
                failures_seen += outcome.answered && !outcome.succeeded;
                EXPECT_TRUE(outcome.answered) << "the service went silent: " << outcome.silence << reported();
                if (outcome.answered && !outcome.succeeded) {
                    EXPECT_NE(outcome.cause, 0) << "a failure without a cause";
                }
                // A compressed retrieve's final chunk leaves its transfer to the
                // purge; the requester's terminate ends it, and any other.
                terminate(id);
                operation.check(outcome);
                // Checked after terminate(), so only a transfer that terminate() does not end is
                // counted.
                EXPECT_EQ(table_size(), 0u) << "a transfer stayed behind";
                EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor stayed open";
                // The next request is served.
                write_file(netdir / "next.txt", "served");
                const Outcome next = retrieve(static_cast<int32_t>(++next_id), "next.txt", 0);
                EXPECT_TRUE(next.succeeded && next.bytes == "served") << "the next request was not served";
                // Without a full sweep, the first failing step ends the operation, leaving its
                // trace as the one shown; no figures are printed then.
                if (::testing::Test::HasFailure() && !full) return;
                // A fault not reached means the operation made fewer than n calls or allocations,
                // so every later n would be the same; 20000 bounds the loop.
                if (!reached || n > 20000) break;
            }
            // Per kind, e.g. "  EIO once: 41 steps, 40 faults made, 38 answered as failures".
            figures[operation.name] += "  " + std::string(kind.name) + ": " + std::to_string(steps) + " steps, " +
                                       std::to_string(faults) + " faults made, " + std::to_string(failures_seen) +
                                       " answered as failures\n";
        }
        std::cout << operation.name << ":\n" << figures[operation.name];
    }

    // The reports made, for a failure's message.
    std::string reported() const
    {
        std::string text;
        // Each report's text goes on its own indented line, appended to the expectation's message.
        for (const Report &report : host.reports()) text += "\n  reported: " + report.text;
        return text;
    }

    long next_id = 0;
    std::map<std::string, std::string> figures;
};

// A file's content before a store or removal, compared with what is there after a failed step.
const std::string kOld = "the old version, which must stay whole";

std::string new_content()
{
    // 3 * 4096 + 123 = 12411 bytes, three full 4096-byte buffers and a part of a fourth.
    return pattern(3 * 4096 + 123, 7);
}

TEST_F(FaultSweep, FileStore)
{
    const std::string content = new_content();
    sweep({"file store",
           [&] {
               // The whole served folder is rebuilt each step, so leftovers of a failed store
               // cannot pass to the next step.
               fs::remove_all(netdir);
               fs::create_directories(netdir);
               write_file(netdir / "f.bin", kOld);
           },
           [&](int32_t id) { return store(id, "f.bin", content, 0); },
           [&](const Outcome &outcome) {
               const std::string now = read_file(netdir / "f.bin");
               if (outcome.succeeded) {
                   EXPECT_TRUE(now == content) << "a store acknowledged with other bytes";
               } else {
                   // A failed store may leave the old bytes or the new ones, but never a mix or a
                   // short file.
                   EXPECT_TRUE(now == kOld || now == content) << "the old file was harmed";
               }
           }});
}

TEST_F(FaultSweep, FileRetrieve)
{
    const std::string content = new_content();
    // Written once; no step of a retrieve may change it, as the check confirms.
    write_file(netdir / "r.bin", content);
    sweep({"file retrieve", [] {}, [&](int32_t id) { return retrieve(id, "r.bin", 0); },
           [&](const Outcome &outcome) {
               if (outcome.succeeded) {
                   EXPECT_TRUE(outcome.bytes == content) << "a retrieve gave other bytes";
               }
               EXPECT_TRUE(read_file(netdir / "r.bin") == content);
           }});
}

TEST_F(FaultSweep, CompressedRetrieve)
{
    const std::string content = new_content();
    write_file(netdir / "z.bin", content);
    // Each step starts without an image of the same name, so one left by an earlier step cannot be
    // delivered in its place.
    sweep({"compressed retrieve", [&] { fs::remove(netdir / "z.bin.gzl"); },
           [&](int32_t id) { return retrieve(id, "z.bin.gzl", ZEM_FLAG_GZL); },
           [&](const Outcome &outcome) {
               if (outcome.succeeded) {
                   write_file(root / "got.gz", outcome.bytes);
                   std::string plain;
                   // The delivered image must be gzip that gunzip accepts and expands to the
                   // original bytes.
                   EXPECT_EQ(test_support::run_shell("gunzip -c " + test_support::shell_quote((root / "got.gz").string()),
                                                     &plain),
                             0);
                   EXPECT_TRUE(plain == content) << "the image does not give the file back";
               }
               EXPECT_TRUE(read_file(netdir / "z.bin") == content);
           }});
}

class TreeFaultSweep : public FaultSweep {
protected:
    void make_tree(const fs::path &top)
    {
        write_file(top / "a.txt", "alpha");
        write_file(top / "nested/b.bin", pattern(9000, 4));
        write_file(top / "nested/deeper/c.bin", pattern(5000, 5));
        fs::create_directories(top / "empty");
        // A relative link, so its target resolves inside the copied tree.
        fs::create_symlink("a.txt", top / "link");
    }
    // The tree's stream, retrieved with nothing failing.
    std::string stream_of(const std::string &remote)
    {
        // Retrieved before sweep() arms any fault, as the reference stream of the tree.
        const Outcome whole = retrieve(static_cast<int32_t>(++next_id), remote, ZEM_FLAG_DIRECTORY);
        EXPECT_TRUE(whole.succeeded);
        host.clear_sent();
        return whole.bytes;
    }
    // Compares the contents of the two files.
    static bool same_file(const fs::path &a, const fs::path &b) { return read_file(a) == read_file(b); }
};

TEST_F(TreeFaultSweep, TreeStore)
{
    make_tree(root / "src-net" / "src");
    fs::rename(root / "src-net" / "src", netdir / "src");
    const std::string stream = stream_of("src");
    sweep({"tree store",
           [&] {
               fs::remove_all(netdir / "dst");
               // An old file already stands where the stream puts a.txt, to show a failed store
               // leaves it whole.
               write_file(netdir / "dst/a.txt", kOld);
           },
           [&](int32_t id) { return store(id, "dst", stream, ZEM_FLAG_DIRECTORY); },
           [&](const Outcome &outcome) {
               // Every file under a final name is whole: the old one or the
               // stream's; a success has the whole tree.
               for (const auto &entry : fs::recursive_directory_iterator(netdir / "dst")) {
                   // is_regular_file() follows links, so the link to a.txt would count as a file;
                   // links are skipped here and judged by the diff.
                   if (!entry.is_regular_file() || entry.is_symlink()) continue;
                   const std::string name = entry.path().filename().string();
                   // Temporary names are allowed only after a failure, and their bytes are not
                   // judged.
                   if (name.find(".zem-tree-") != std::string::npos) {
                       EXPECT_FALSE(outcome.succeeded) << "a temporary file stayed after a success";
                       continue;
                   }
                   const fs::path relative = fs::relative(entry.path(), netdir / "dst");
                   // Each file must equal its source; a.txt may also still hold the old bytes.
                   const bool whole = same_file(entry.path(), netdir / "src" / relative) ||
                                      (relative == "a.txt" && read_file(entry.path()) == kOld);
                   EXPECT_TRUE(whole) << relative << " is short or mixed";
               }
               if (outcome.succeeded) {
                   // --no-dereference makes diff compare the link as a link, not the file it
                   // points at.
                   EXPECT_EQ(test_support::run_shell("diff -r --no-dereference " +
                                                     test_support::shell_quote((netdir / "src").string()) + " " +
                                                     test_support::shell_quote((netdir / "dst").string())),
                             0);
               }
           }});
}

TEST_F(TreeFaultSweep, TreeRetrieve)
{
    make_tree(netdir / "src");
    const std::string stream = stream_of("src");
    sweep({"tree retrieve", [] {}, [&](int32_t id) { return retrieve(id, "src", ZEM_FLAG_DIRECTORY); },
           [&](const Outcome &outcome) {
               if (outcome.succeeded) {
                   // Any successful step must give exactly the reference stream.
                   EXPECT_TRUE(outcome.bytes == stream) << "a tree stream with other bytes";
               }
           }});
}

TEST_F(TreeFaultSweep, TreeRemove)
{
    // What stays of a removal that failed midway is the tree's own, whole.
    sweep({"tree remove",
           [&] {
               fs::remove_all(netdir / "rt");
               make_tree(netdir / "rt");
           },
           [&](int32_t id) { return ask(id, ZEM_REMOVE, "rt", ZEM_FLAG_DIRECTORY); },
           [&](const Outcome &outcome) {
               if (outcome.succeeded) {
                   // symlink_status, so a link named rt would also count as a leftover.
                   EXPECT_FALSE(fs::exists(fs::symlink_status(netdir / "rt")));
               } else {
                   // A failed removal may delete any part of the tree, but each file it leaves
                   // must keep its bytes.
                   if (fs::exists(netdir / "rt/nested/b.bin")) {
                       EXPECT_TRUE(read_file(netdir / "rt/nested/b.bin") == pattern(9000, 4));
                   }
                   if (fs::exists(netdir / "rt/nested/deeper/c.bin")) {
                       EXPECT_TRUE(read_file(netdir / "rt/nested/deeper/c.bin") == pattern(5000, 5));
                   }
               }
           }});
}

TEST_F(FaultSweep, Remove)
{
    sweep({"remove",
           [&] {
               fs::remove_all(netdir / "gone");
               // Rewritten each step, since a successful step removes it.
               write_file(netdir / "gone.txt", kOld);
           },
           [&](int32_t id) { return ask(id, ZEM_REMOVE, "gone.txt", 0); },
           [&](const Outcome &outcome) {
               if (outcome.succeeded) {
                   EXPECT_FALSE(fs::exists(netdir / "gone.txt"));
               } else if (fs::exists(netdir / "gone.txt")) {
                   // A failed removal either leaves the file with its old bytes or has already
                   // removed it.
                   EXPECT_TRUE(read_file(netdir / "gone.txt") == kOld);
               }
           }});
}

TEST_F(FaultSweep, DiskUsage)
{
    write_file(netdir / "du/a.bin", pattern(5000, 1));
    write_file(netdir / "du/sub/b.bin", pattern(7000, 2));
    Message answer;
    sweep({"disk usage", [] {},
           [&](int32_t id) { return ask(id, ZEM_DISK_USAGE, "du", ZEM_FLAG_DIRECTORY, &answer); },
           [&](const Outcome &outcome) {
               if (outcome.succeeded) {
                   // 5000 + 7000 = 12000, the sizes of the two files in the tree.
                   EXPECT_EQ(answer.total_size, 12000u) << "a wrong size given as an answer";
               }
           }});
}

} // namespace
} // namespace zem::test
