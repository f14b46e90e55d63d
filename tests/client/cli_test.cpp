// The command-line tool: exit statuses, output, and the options it passes on.
#include "test_support.h"

#include "child_process.h"
#include "wire/zem_request_data.h"

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

namespace zem::test {
namespace {

// The tool's exit status and the text captured from its standard output and standard error.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the zem binary with `args`; `url` becomes ZEM_URL (none when empty),
// `secret_file` ZEM_SECRET_FILE. With `interrupt_after` above zero the tool
// gets SIGINT after that time.
ToolRun run_zem(const std::vector<std::string> &args, const std::string &url = "",
                std::chrono::milliseconds interrupt_after = std::chrono::milliseconds(0),
                const std::string &secret_file = "") {
    // Both output files live in the scratch directory, which must outlive the reads at the end.
    ScratchDir scratch;
    // An empty url or secret_file passes the bare variable name instead of NAME=value.
    test_support::ChildProcess zem(ZEM_BINARY, args, scratch / "out",
                                   {url.empty() ? "ZEM_URL" : "ZEM_URL=" + url,
                                    secret_file.empty() ? "ZEM_SECRET_FILE" : "ZEM_SECRET_FILE=" + secret_file},
                                   scratch / "err");
    // The signal is sent after the sleep even if the tool has already exited by then.
    if (interrupt_after.count() > 0) {
        std::this_thread::sleep_for(interrupt_after);
        zem.signal(SIGINT);
    }
    ToolRun run;
    run.status = zem.wait();
    run.out = read_file(scratch / "out");
    run.err = read_file(scratch / "err");
    return run;
}

TEST(Cli, UsageErrorsExitWithTwo) {
    // Every case is expected to exit with 2, not 7 (connection failure), and to explain itself on
    // stderr. Most cases get no URL, so an unreachable host cannot be what decides the status.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"put", "only-one"},
        {"get"},
        {"frobnicate", "x"},
        {"ls", "x"},
        {"put", "a", "b", "--gzl"},
        {"rm", "--resume", "x"},
        {"get", "-r", "a", "-"},
        {"--json", "get", "a", "-"},
        {"put", "-", "folder/"},
        {"--no-such-option", "du", "x"},
        {"--buffer-size", "0", "du", "x"},
        {"--window", "0", "du", "x"},
        {"--timeout", "-1", "du", "x"},
        {"get", "--offset", "5", "--resume", "a", "b"},
        {"get", "-r", "--gzl", "a", "b"},
        {"get", "-r", "--resume", "a", "b"},
        {"put", "-r", "--append", "a", "b"},
        {"--url", "http://127.0.0.1:1", "du", "x"},
    };
    for (const auto &args : cases) {
        std::string line;
        // The joined arguments label each case, so a failure names the command line that caused
        // it.
        for (const auto &a : args) line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun run = run_zem(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_FALSE(run.err.empty());
    }
}

TEST(Cli, VersionAndUnknownCommands) {
    const ToolRun version = run_zem({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "zem 1.0\n");
    // "ls" is also listed as a usage error above; here the exact wording of its message is
    // checked.
    const ToolRun ls = run_zem({"ls", "x"});
    EXPECT_EQ(ls.err, "zem: unknown command \"ls\": the commands are put, get, rm and du\n");
    // A global option with no command still needs a command.
    const ToolRun none = run_zem({"--quiet"});
    EXPECT_EQ(none.err, "zem: a command is needed: put, get, rm or du (zem --help)\n");
}

// The manual page and the bash completion know every option zem has.
TEST(Cli, ManualPageAndCompletionListEveryOption) {
    const ToolRun help = run_zem({"--help"});
    const std::string manual = read_file(std::string(ZEM_PACKAGING_DIR) + "/zem.1");
    const std::string completion = read_file(std::string(ZEM_PACKAGING_DIR) + "/zem.bash-completion");
    std::istringstream lines(help.out);
    std::size_t options = 0;
    for (std::string line; std::getline(lines, line);) {
        // Only lines that start with two spaces and a dash are taken as option lines.
        if (line.rfind("  -", 0) != 0) continue; // option lines start "  -x,--name" or "  --name"
        // The text from column 2 up to the next space, e.g. "-r,--recursive" out of "
        // -r,--recursive  ...", is split on commas. If there is no space, find gives npos and
        // substr takes the rest of the line.
        std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "-h" || name == "--help") continue;
            ++options;
            std::string escaped;
            // The manual page's source writes hyphens as "\-", so "--url" is looked up as
            // "\-\-url".
            for (const char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(manual.find(escaped), std::string::npos) << name << " is not in zem.1";
            // A whitespace or quote is required on both sides, so a short name found inside a
            // longer option does not count.
            EXPECT_TRUE(std::regex_search(completion, std::regex("[\\s\"]" + name + "[\\s\"]")))
                << name << " is not completed";
        }
    }
    // Requires at least 16 names, so a help layout that matches no lines fails instead of passing
    // with nothing checked.
    EXPECT_GT(options, 15u);
}

TEST(Cli, HelpListsTheExitStatuses) {
    const ToolRun run = run_zem({"--help"});
    EXPECT_EQ(run.status, 0);
    // "6    timeout" and "7    connection" are rows of the exit status table in the help text.
    for (const char *text : {"put", "get", "rm", "du", "ZEM_URL", "6    timeout", "7    connection"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

TEST(Cli, LocalAndConnectionFailures) {
    ScratchDir dir;
    // A missing local file gives 3 even though the URL is unreachable.
    const ToolRun missing = run_zem({"put", dir / "missing", "x"}, "tcp://127.0.0.1:1");
    EXPECT_EQ(missing.status, 3) << missing.err;
    const ToolRun unreachable = run_zem({"du", "x"}, "tcp://127.0.0.1:1");
    EXPECT_EQ(unreachable.status, 7) << unreachable.err;
    EXPECT_NE(unreachable.err.find("cannot connect"), std::string::npos) << unreachable.err;
}

TEST(Cli, ServiceAnswersBecomeExitStatuses) {
    ScratchDir dir;
    write_file(dir / "a.bin", pattern(300));
    // FakeService is built with the tool's default chunk size.
    FakeService fake(7168); // the tool's default chunk size
    fake.on_message([](FakeService &f, const Received &m) {
        if (m.channel != kRequestChannel) return;
        // 5000000000 needs more than 32 bits; the check below shows that it is printed whole.
        if (m.action == ZEM_DISK_USAGE && m.source == "big") f.reply(m.request_id, ZEM_DISK_USAGE, 0, 5000000000ull);
        if (m.action == ZEM_DISK_USAGE && m.source == "gone") f.reply(m.request_id, ZEM_NOT_FOUND, 0);
        // Each store is answered with the final flag it carried.
        if (m.action == ZEM_STORE && m.destination == "full") f.reply(m.request_id, -46, m.final);
        if (m.action == ZEM_STORE && m.destination == "broken") f.reply(m.request_id, -51979, m.final);
        if (m.action == ZEM_STORE && m.destination == "fine") f.reply(m.request_id, ZEM_ACK, m.final);
        if (m.action == ZEM_REMOVE) f.reply(m.request_id, ZEM_ACK, 1);
        // "silent" gets no answer at all.
    });
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Not found gives 3, no space (-46) gives 4, another failure code gives 5, and silence past a
    // 0.3-second timeout gives 6.
    const Case cases[] = {
        {{"du", "big"}, 0},
        {{"du", "gone"}, 3},
        {{"put", dir / "a.bin", "full"}, 4},
        {{"put", dir / "a.bin", "broken"}, 5},
        {{"--timeout", "0.3", "du", "silent"}, 6},
        {{"put", "--quiet", dir / "a.bin", "fine"}, 0},
        {{"rm", "-r", "tree"}, 0},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun run = run_zem(c.args, fake.url());
        EXPECT_EQ(run.status, c.status) << run.err;
        // Every failing run writes a message that starts with "zem: ".
        if (c.status != 0) {
            EXPECT_NE(run.err.find("zem: "), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(run_zem({"du", "big"}, fake.url()).out, "5000000000\tbig\n");

    // The global options reach the requests, before or after the command.
    run_zem({"put", "--local", dir / "a.bin", "fine"}, fake.url());
    run_zem({"--temp-base", "rm", "-r", "tree"}, fake.url());
    const auto all = fake.received();
    const auto stores = select(all, kRequestChannel, ZEM_STORE);
    ASSERT_FALSE(stores.empty());
    // A file's store carries its permission bits too.
    EXPECT_EQ(stores.back().flags, ZEM_FLAG_LOCAL_PATH | ZEM_FLAG_DIGEST | ZEM_FLAG_ATTRIBUTES);
    const auto removes = select(all, kRequestChannel, ZEM_REMOVE);
    ASSERT_FALSE(removes.empty());
    // --temp-base comes before the command here, yet it still reaches the remove.
    EXPECT_EQ(removes.back().flags, ZEM_FLAG_DIRECTORY | ZEM_FLAG_TEMP_BASE);
    // A quiet put sets the flag.
    bool quiet_seen = false;
    // The quiet put comes from the cases above.
    for (const auto &s : stores) quiet_seen = quiet_seen || (s.flags & ZEM_FLAG_QUIET);
    EXPECT_TRUE(quiet_seen);
}

TEST(Cli, HostRefusalsBecomeExitStatuses) {
    ScratchDir dir;
    write_file(dir / "right", "s3cret\n");
    write_file(dir / "wrong", "guess\n");
    FakeService fake(7168);
    fake.require_secret("s3cret");
    fake.on_message([](FakeService &f, const Received &m) {
        if (m.action == ZEM_DISK_USAGE) f.reply(m.request_id, ZEM_DISK_USAGE, 0, 7);
    });
    const ToolRun right = run_zem({"--secret-file", dir / "right", "du", "x"}, fake.url());
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_EQ(right.out, "7\tx\n");
    // The secret file comes through ZEM_SECRET_FILE; {} means no interrupt.
    const ToolRun from_env = run_zem({"du", "x"}, fake.url(), {}, dir / "right");
    EXPECT_EQ(from_env.status, 0) << from_env.err;

    const ToolRun none = run_zem({"du", "x"}, fake.url());
    EXPECT_EQ(none.status, 5) << none.err;
    EXPECT_NE(none.err.find("the host requires a secret (--secret-file)"), std::string::npos) << none.err;
    const ToolRun wrong = run_zem({"du", "x"}, fake.url(), {}, dir / "wrong");
    EXPECT_EQ(wrong.status, 5) << wrong.err;
    EXPECT_NE(wrong.err.find("authentication failed"), std::string::npos) << wrong.err;
    const ToolRun missing = run_zem({"--secret-file", dir / "missing", "du", "x"}, fake.url());
    // A secret file that does not exist is a usage error (2), not a refusal (5).
    EXPECT_EQ(missing.status, 2) << missing.err;

    // When connections are refused, the host's message reaches stderr and the run counts as a
    // connection failure (7).
    fake.refuse_connections("host busy: 240 connections are open");
    const ToolRun busy = run_zem({"du", "x"}, fake.url());
    EXPECT_EQ(busy.status, 7) << busy.err;
    EXPECT_NE(busy.err.find("host busy: 240 connections are open"), std::string::npos) << busy.err;
}

TEST(Cli, InterruptEndsAWaitingGetAndKeepsWhatArrived) {
    ScratchDir dir;
    FakeService fake(7168);
    fake.on_message([](FakeService &f, const Received &m) {
        if (m.action != ZEM_RETRIEVE) return;
        const std::string data = pattern(7168);
        // One chunk arrives, then silence, so only the interrupt can end the get.
        f.chunk(m.request_id, data.data(), 7168, 0, 100000); // then nothing more
    });
    const auto started = std::chrono::steady_clock::now();
    // A 30-second timeout cannot fire before SIGINT arrives at 500 ms; the elapsed-time check
    // below confirms the interrupt ended it.
    const ToolRun run = run_zem({"--timeout", "30", "get", "a.bin", dir / "a.bin"}, fake.url(),
                                std::chrono::milliseconds(500));
    EXPECT_EQ(run.status, 130) << run.err;
    // What arrived is kept in a hidden ".<name>.zem-partial" file beside the destination, and the
    // message names that path.
    EXPECT_NE(run.err.find("zem: interrupted; 7168 bytes are kept in " + (dir / ".a.bin.zem-partial").string() +
                           " (zem get --resume continues it)"),
              std::string::npos)
        << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The destination name itself is never created by an interrupted get.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.bin"));
    EXPECT_EQ(read_file(dir / ".a.bin.zem-partial").size(), 7168u);
}

TEST(Cli, GetWritesTheFile) {
    ScratchDir dir;
    FileSender sender;
    FakeService fake(7168);
    // 3 full chunks plus 11 bytes (21515 in all), so the last chunk is a short one.
    sender.content = pattern(3 * 7168 + 11);
    // std::ref lets the fake use this sender itself, not a copy.
    fake.on_message(std::ref(sender));
    const ToolRun run = run_zem({"get", "srv/a.bin", dir / "a.bin"}, fake.url());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "a.bin"), sender.content);
    // stderr is a file here, not a terminal, so a successful get must write nothing to it.
    EXPECT_TRUE(run.err.empty()) << "no progress bar without a terminal: " << run.err;
}

} // namespace
} // namespace zem::test
