// Requesters that write their own records, against the real host and
// plug-in: each attack must leave everything outside the served directory
// untouched, other requesters' transfers intact, and the host serving.
#include "integration_support.h"
#include "raw_requester.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace zem::integration {
namespace {

constexpr auto kAnswer = 10s;

std::vector<std::uint8_t> bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

// A served directory beside a directory the requester must never reach.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.ready());
        fs::create_directories(d.net());
        fs::create_directories(outside);
        write_file(outside / "secret", "not for requesters\n");
        fs::create_directories(d / "local");
        write_pattern_file(d.net() / "honest", 300000, 91);
    }

    // An honest requester alongside still moves data byte-exact both ways.
    void expect_honest_requester_served() {
        const auto get = run_zem(d.zem({"get", "honest", (d / "local" / "honest").string()}));
        EXPECT_EQ(get.status, 0) << get.err << d.host().output();
        EXPECT_EQ(compare_files(d.net() / "honest", d / "local" / "honest"), "");
        const auto put = run_zem(d.zem({"put", (d / "local" / "honest").string(), "back/honest"}));
        EXPECT_EQ(put.status, 0) << put.err << d.host().output();
        EXPECT_EQ(compare_files(d.net() / "honest", d.net() / "back" / "honest"), "");
        EXPECT_TRUE(d.host().process().running());
    }

    void expect_outside_untouched() {
        EXPECT_EQ(list_dir(outside), std::vector<std::string>{"secret"});
        EXPECT_EQ(read_file(outside / "secret"), "not for requesters\n");
    }

    Deployment d{Transport::tcp};
    fs::path outside = d / "outside";
};

// A prepare that names an outside destination, then records of other
// actions with the same id: each action's path is mapped as if it had
// created the entry, so none of them leaves the served directory.
TEST_F(Hostile, IdReuseAcrossActionsStaysInside) {
    RawRequester raw(d.host().port());
    const std::string planted = (outside / "planted").string();
    const std::string secret = (outside / "secret").string();

    ASSERT_TRUE(raw.request({.request_id = 1, .action = ZEM_PREPARE, .source = "a", .destination = planted.c_str()}));
    ASSERT_TRUE(raw.request({.request_id = 1, .action = ZEM_STORE, .source = "a", .destination = planted.c_str(),
                             .final = 1, .data = bytes_of("written")}));
    ASSERT_TRUE(raw.next_record(kAnswer)) << "the store is not answered";

    ASSERT_TRUE(raw.request({.request_id = 2, .action = ZEM_PREPARE, .source = "x"}));
    ASSERT_TRUE(raw.request({.request_id = 2, .action = ZEM_REMOVE, .source = secret.c_str()}));
    ASSERT_TRUE(raw.next_record(kAnswer)) << "the remove is not answered";

    ASSERT_TRUE(raw.request({.request_id = 3, .action = ZEM_PREPARE, .source = "x", .destination = planted.c_str()}));
    ASSERT_TRUE(raw.request({.request_id = 3, .action = ZEM_RETRIEVE, .flags = ZEM_FLAG_DIRECTORY,
                             .source = outside.c_str()}));
    for (const auto &record : raw.drain(2s))
        EXPECT_EQ(std::string(record.data.begin(), record.data.end()).find("not for requesters"), std::string::npos);

    // A store running under one id, then a remove and a retrieve with it.
    ASSERT_TRUE(raw.request({.request_id = 4, .action = ZEM_STORE, .source = "kept", .data = bytes_of("part one,")}));
    ASSERT_TRUE(raw.next_record(kAnswer));
    ASSERT_TRUE(raw.request({.request_id = 4, .action = ZEM_REMOVE, .source = secret.c_str()}));
    ASSERT_TRUE(raw.request({.request_id = 4, .action = ZEM_RETRIEVE, .source = secret.c_str()}));
    raw.drain(1s);
    ASSERT_TRUE(raw.request({.request_id = 4, .action = ZEM_STORE, .source = "kept", .final = 1,
                             .data = bytes_of(" part two")}));
    const auto done = raw.next_record(kAnswer);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->action, ZEM_ACK);
    EXPECT_EQ(read_file(d.net() / "kept"), "part one, part two");

    expect_outside_untouched();
    expect_honest_requester_served();
}

// Records that name host paths are refused with an answer, not served and
// not left unanswered; zem says so at once.
TEST_F(Hostile, HostPathsAreRefusedByDefault) {
    RawRequester raw(d.host().port());
    const std::string secret = (outside / "secret").string();
    const std::string fresh = (outside / "fresh").string();
    ASSERT_TRUE(raw.request({.request_id = 1, .action = ZEM_RETRIEVE, .flags = ZEM_FLAG_LOCAL_PATH,
                             .source = secret.c_str()}));
    const auto answer = raw.next_record(kAnswer);
    ASSERT_TRUE(answer) << d.host().output();
    EXPECT_EQ(answer->action, ZEM_FAILED);
    EXPECT_TRUE(answer->data.empty());
    ASSERT_TRUE(raw.request({.request_id = 2, .action = ZEM_STORE, .flags = ZEM_FLAG_LOCAL_PATH,
                             .source = fresh.c_str(), .final = 1, .data = bytes_of("x")}));
    const auto refused = raw.next_record(kAnswer);
    ASSERT_TRUE(refused);
    EXPECT_LT(refused->action, 0);

    const auto get = run_zem(d.zem({"--local", "get", secret, (d / "local" / "copy").string()}));
    EXPECT_NE(get.status, 0);
    EXPECT_NE(get.status, 6) << "a refusal must not look like a timeout: " << get.err;
    EXPECT_FALSE(fs::exists(d / "local" / "copy"));
    const auto put = run_zem(d.zem({"--local", "put", secret, fresh}));
    EXPECT_NE(put.status, 0);
    EXPECT_NE(put.status, 6) << put.err;

    expect_outside_untouched();
    expect_honest_requester_served();
}

// A tree carrying a link out of the served directory is stored (links are
// data), but no action reaches through it; links that stay inside work.
TEST_F(Hostile, PlantedLinksLeadNowhere) {
    const fs::path tree = d / "tree";
    fs::create_directories(tree / "sub");
    write_file(tree / "sub" / "inner", "inside\n");
    fs::create_directory_symlink(outside, tree / "etc");
    fs::create_directory_symlink("sub", tree / "near");
    const auto plant = run_zem(d.zem({"put", "-r", tree.string(), "planted"}));
    ASSERT_EQ(plant.status, 0) << plant.err << d.host().output();
    ASSERT_TRUE(fs::is_symlink(d.net() / "planted" / "etc"));

    const fs::path local = d / "local";
    write_file(local / "new", "new data\n");
    fs::create_directories(local / "tree2");
    write_file(local / "tree2" / "f", "tree data\n");
    struct Attack {
        const char *what;
        std::vector<std::string> args;
    };
    const std::vector<Attack> attacks = {
        {"get through the link", {"get", "planted/etc/secret", (local / "a").string()}},
        {"gzip image through the link", {"get", "--gzl", "planted/etc/secret", (local / "b.gz").string()}},
        {"put through the link", {"put", (local / "new").string(), "planted/etc/new"}},
        {"rm through the link", {"rm", "planted/etc/secret"}},
        {"du through the link", {"du", "planted/etc/secret"}},
        {"du -r of the link", {"du", "-r", "planted/etc"}},
        {"get -r of the link", {"get", "-r", "planted/etc", (local / "c").string()}},
        {"put -r through the link", {"put", "-r", (local / "tree2").string(), "planted/etc/sub"}},
        {"rm -r through the link", {"rm", "-r", "planted/etc/sub"}},
    };
    for (const auto &attack : attacks) {
        SCOPED_TRACE(attack.what);
        const auto run = run_zem(d.zem(attack.args));
        EXPECT_NE(run.status, 0) << run.out;
        EXPECT_NE(run.status, 6) << "answered by a timeout: " << run.err;
        expect_outside_untouched();
    }
    EXPECT_FALSE(fs::exists(local / "a"));
    EXPECT_FALSE(fs::exists(local / "c"));

    const auto near = run_zem(d.zem({"get", "planted/near/inner", (local / "inner").string()}));
    EXPECT_EQ(near.status, 0) << near.err;
    EXPECT_EQ(read_file(local / "inner"), "inside\n");
    expect_honest_requester_served();
}

// A FIFO in the served directory is answered with a failure at once, never
// opened in a way that blocks the service thread; a tree stream carrying a
// FIFO or a device is refused.
TEST_F(Hostile, SpecialFilesNeverBlockTheService) {
    ASSERT_EQ(mkfifo((d.net() / "fifo").c_str(), 0600), 0);
    const auto get = run_zem(d.zem({"get", "fifo", (d / "local" / "fifo").string()}), 30s);
    EXPECT_NE(get.status, 0);
    EXPECT_NE(get.status, 6) << get.err;
    EXPECT_FALSE(fs::exists(d / "local" / "fifo"));
    expect_honest_requester_served();

    // GNU tar makes the stream: zem itself never sends special files.
    const fs::path tree = d / "special";
    fs::create_directories(tree);
    write_file(tree / "plain", "plain\n");
    ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);
    const fs::path tar = d / "special.tar";
    ASSERT_EQ(std::system(("tar -C '" + tree.string() + "' -cf '" + tar.string() + "' plain pipe").c_str()), 0);
    const std::string stream = read_file(tar);

    RawRequester raw(d.host().port());
    std::int32_t answer = ZEM_ACK;
    for (std::size_t at = 0; at < stream.size(); at += 7168) {
        const std::string piece = stream.substr(at, 7168);
        const bool last = at + 7168 >= stream.size();
        ASSERT_TRUE(raw.request({.request_id = 5, .action = ZEM_STORE, .flags = ZEM_FLAG_DIRECTORY,
                                 .source = "stored", .final = last ? 1 : 0, .data = bytes_of(piece)}));
        const auto reply = raw.next_record(kAnswer);
        ASSERT_TRUE(reply) << d.host().output();
        if (reply->action != ZEM_ACK) answer = reply->action;
    }
    EXPECT_LT(answer, 0) << "a stream with a FIFO was stored";
    struct stat status {};
    EXPECT_FALSE(lstat((d.net() / "stored" / "pipe").c_str(), &status) == 0 && S_ISFIFO(status.st_mode));
    expect_honest_requester_served();
}

TEST_F(Hostile, TheServedDirectoryCannotBeRemoved) {
    for (const std::string root : {".", "/", ""}) {
        SCOPED_TRACE("rm -r '" + root + "'");
        const auto run = run_zem(d.zem({"rm", "-r", root}));
        EXPECT_NE(run.status, 0);
        EXPECT_TRUE(fs::is_directory(d.net()));
        EXPECT_TRUE(fs::exists(d.net() / "honest"));
    }
    RawRequester raw(d.host().port());
    ASSERT_TRUE(raw.request({.request_id = 8, .action = ZEM_REMOVE, .flags = ZEM_FLAG_DIRECTORY, .source = "/./"}));
    const auto answer = raw.next_record(kAnswer);
    ASSERT_TRUE(answer);
    EXPECT_LT(answer->action, 0);
    EXPECT_TRUE(fs::exists(d.net() / "honest"));
    expect_honest_requester_served();
}

// Tree transfers of requesters that go away leave nothing behind: their
// streams, files and worker threads end with the connection.
TEST_F(Hostile, AbandonedTreeTransfersEndWithTheirConnections) {
    fs::create_directories(d.net() / "tree");
    for (int i = 0; i < 20; ++i) write_pattern_file(d.net() / "tree" / std::to_string(i), 100000, 93 + i);
    expect_honest_requester_served();
    const pid_t host = d.host().pid();
    const long descriptors = open_descriptors(host);
    const auto threads = [&] { return list_dir("/proc/" + std::to_string(host) + "/task").size(); };
    const std::size_t threads_before = threads();
    ASSERT_GT(descriptors, 0);

    for (int round = 0; round < 100; ++round) {
        RawRequester raw(d.host().port());
        const std::string name = "abandoned/" + std::to_string(round);
        // A tree retrieve whose window is never acknowledged, and a tree
        // store whose stream stops after its first chunk.
        ASSERT_TRUE(raw.request({.request_id = 1, .action = ZEM_RETRIEVE, .flags = ZEM_FLAG_DIRECTORY,
                                 .source = "tree"}));
        ASSERT_TRUE(raw.next_record(kAnswer)) << "round " << round << ": " << d.host().output();
        ASSERT_TRUE(raw.request({.request_id = 2, .action = ZEM_STORE, .flags = ZEM_FLAG_DIRECTORY,
                                 .source = name.c_str(), .data = std::vector<std::uint8_t>(512, 'a')}));
        ASSERT_TRUE(raw.next_record(kAnswer)) << "round " << round << ": " << d.host().output();
    }
    EXPECT_TRUE(wait_until([&] { return open_descriptors(host) <= descriptors; }, 20s))
        << open_descriptors(host) << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(wait_until([&] { return threads() <= threads_before; }, 20s))
        << threads() << " threads, " << threads_before << " before";
    expect_honest_requester_served();
}

// Acknowledgements and terminates that do not belong to a store, from its
// own requester and from another one using the same id, leave it whole.
TEST_F(Hostile, StrayRecordsLeaveAStoreWhole) {
    RawRequester first(d.host().port()), second(d.host().port());
    ASSERT_TRUE(first.request({.request_id = 9, .action = ZEM_STORE, .source = "stored", .data = bytes_of("alpha ")}));
    ASSERT_TRUE(first.next_record(kAnswer));
    ASSERT_TRUE(second.request({.request_id = 9, .action = ZEM_TERMINATE}));
    ASSERT_TRUE(second.ack({.request_id = 9, .action = ZEM_FAILED}));
    ASSERT_TRUE(first.ack({.request_id = 9, .action = ZEM_FAILED}));
    ASSERT_TRUE(first.ack({.request_id = 9, .action = ZEM_ACK, .final = 1}));
    ASSERT_TRUE(first.request({.request_id = 9, .action = ZEM_STORE, .source = "stored", .final = 1,
                               .data = bytes_of("omega")}));
    const auto done = first.next_record(kAnswer);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->action, ZEM_ACK);
    EXPECT_EQ(done->final, 1);
    EXPECT_EQ(read_file(d.net() / "stored"), "alpha omega");
    EXPECT_TRUE(second.drain(500ms).empty()) << "a reply of another requester's transfer arrived";
    expect_honest_requester_served();
}

// Every line of a log, without its newline.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A path with a newline, a line of its own that looks like the host's, a
// terminal escape and a byte that is no UTF-8: the host log and the request
// log show it escaped on the line of the report, so no line starts with the
// forged text and the terminal sees no escape; zem says the same.
TEST(HostileText, PathsCannotForgeLogLines) {
    ScratchDir logs;
    const fs::path request_log = logs / "requests.log";
    HostSettings settings;
    settings.attributes = {"zem_debug_file=" + request_log.string()};
    Deployment d(Transport::tcp, settings);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d.net());
    fs::create_directories(d / "local");
    const std::string forged = "2030-01-01T00:00:00.000 INFO tcp: connection #1 (10.0.0.1:1) authenticated";
    const std::string path = "nope\n" + forged + "\x1b[2J\xff";
    const std::string shown = "nope\\n" + forged + "\\x1b[2J\\xff";

    const auto get = run_zem(d.zem({"get", path, (d / "local" / "x").string()}));
    EXPECT_EQ(get.status, 3) << get.err;
    EXPECT_NE(get.err.find(shown), std::string::npos) << get.err;
    EXPECT_EQ(get.err.find('\x1b'), std::string::npos) << get.err;
    RawRequester raw(d.host().port());
    ASSERT_TRUE(raw.request({.request_id = 7, .action = ZEM_RETRIEVE, .source = path.c_str()}));
    ASSERT_TRUE(raw.next_record(kAnswer));

    ASSERT_TRUE(d.host().process().wait_for_output(shown, kAnswer)) << d.host().output();
    const std::string host_log = d.host().output();
    const std::string requests = read_file(request_log);
    EXPECT_NE(requests.find(" source = " + shown + "\n"), std::string::npos) << requests;
    for (const auto &[name, log] : {std::pair{"host log", host_log}, std::pair{"request log", requests}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(log.find('\x1b'), std::string::npos);
        EXPECT_EQ(log.find('\xff'), std::string::npos);
        for (const auto &line : lines_of(log)) EXPECT_NE(line.rfind("2030-", 0), 0u) << line;
    }
}

} // namespace
} // namespace zem::integration
