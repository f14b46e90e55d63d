// Starting and stopping zem-host: settings refused before init, failures of
// the plug-in, and the signals that end it.
#include "host_test_support.h"

#include "file_contents.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace zem::host_test {
namespace {

using test_support::read_file;

// Each signal gets a fresh directory and host, so one run's request log or port never leaks into
// the other; the trace names which signal a failure belongs to.
TEST(HostLifecycle, SignalStopsTheServiceAndExitsZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ScratchDir dir;
        const auto request_log = dir.path() / "requests.log";
        auto host = start_tcp_host(dir, {(dir.path() / "net").string(), "--attr",
                                         "zem_debug_file=" + request_log.string()});
        ASSERT_TRUE(host.process && host.process->running());
        FrameClient client(host.port);
        // The host must close this connection itself on the way out, which closed_by_host checks
        // after the exit.
        client.listen(kDataChannel);
        // The sync is logged by the plug-in as request 1 with command E, the first line expected
        // in the log below.
        client.sync(1);

        // The signal comes only after a request has been answered, so the stop hits a service that
        // is running, not one still starting.
        host.process->signal(signal);
        // The one-second bound makes a slow or hung shutdown fail the test; the output is printed
        // to show where it stopped.
        EXPECT_EQ(host.process->wait_exit(1s), std::optional<int>(0)) << host.process->output();
        // The service thread closed its request log on the way out.
        EXPECT_EQ(read_file(request_log), "request 1 E\nclosed\n");
        EXPECT_TRUE(client.closed_by_host(1s));
    }
}

// Every case must exit with status 2 and name the refused value, without the plug-in ever loading.
// The cases cover zero, a unit suffix, a leading space, one past 16777216, a negative number, an
// empty value, a subject with a space, an --attr without '=' and a --listen without a port.
TEST(HostLifecycle, RefusesWrongSettingsBeforeInit) {
    struct Case {
        std::vector<std::string> args;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {{"--attr", "zem_buffer_size=0"}, "zem_buffer_size = \"0\" is refused: it must be a whole"},
        {{"--attr", "zem_buffer_size=7k"}, "zem_buffer_size = \"7k\" is refused"},
        {{"--attr", "zem_buffer_size= 7168"}, "zem_buffer_size = \" 7168\" is refused"},
        {{"--attr", "zem_buffer_size=16777217"}, "from 1 to 16777216"},
        {{"--attr", "zem_window_size=-1"}, "zem_window_size = \"-1\" is refused"},
        {{"--attr", "zem_window_size="}, "zem_window_size = \"\" is refused"},
        {{"--attr", "zem_idle_timeout=0"}, "zem_idle_timeout = \"0\" is refused: it must be a whole"},
        {{"--attr", "zem_idle_timeout=2m"}, "zem_idle_timeout = \"2m\" is refused"},
        {{"--subject", "a b"}, "zem_ps_subject = \"a b\" is refused"},
        {{"--attr", "no_equals_sign"}, "--attr expects NAME=VALUE"},
        {{"--listen", "localhost"}, "expected HOST:PORT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        ScratchDir dir;
        // The directory argument comes first and the case's arguments after it, so the case's
        // setting is the only wrong thing in each run.
        std::vector<std::string> args = {(dir.path() / "net").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto host = run_host(args, dir.path() / "host.log");
        EXPECT_EQ(host->wait_exit(5s), std::optional<int>(2));
        const std::string output = host->output();
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
        // No "loaded" in the output shows that the check runs before the plug-in is loaded, not
        // after.
        EXPECT_EQ(output.find("loaded"), std::string::npos) << output;
    }
}

// A file's mistakes also exit with status 2: an unknown transport, a misspelt [host] key, an
// unknown section, a key before any section, and an attribute value checked as strictly as one
// given by --attr.
TEST(HostLifecycle, RefusesAWrongConfigurationFile) {
    struct Case {
        const char *content;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"[host]\ntransport = carrier-pigeon\n", "[host] transport: expected tcp or nats"},
        {"[host]\nlisen = 127.0.0.1:1\n", "[host] lisen: unknown setting"},
        {"[extras]\na = b\n", "unknown section [extras]"},
        {"zem_debug = 1\n", "lies outside [attributes] and [host]"},
        {"[attributes]\nzem_window_size = twenty\n", "zem_window_size = \"twenty\" is refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        ScratchDir dir;
        const auto config = dir.path() / "host.ini";
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before the host reads it.
        std::ofstream(config) << c.content;
        auto host = run_host({"--config", config.string(), (dir.path() / "net").string()},
                             dir.path() / "host.log");
        EXPECT_EQ(host->wait_exit(5s), std::optional<int>(2));
        EXPECT_NE(host->output().find(c.expected), std::string::npos) << host->output();
    }
}

// The value of attribute name as the plug-in sees it; nullopt when unset.
std::optional<std::string> attribute(FrameClient &client, std::uint32_t id, const std::string &name) {
    auto payload = request(id, 'G');
    payload.insert(payload.end(), name.begin(), name.end());
    client.send(kRequestChannel, payload);
    const auto answer = client.read_frame(5s);
    // An answer under five bytes has no room for the four-byte id and the flag byte that follows
    // it, so the helper throws to fail the calling test.
    if (!answer || answer->payload.size() < 5) throw std::runtime_error("no attribute answer");
    // Byte 4 is the flag: 'N' means unset, and anything else means the value is every byte from
    // offset 5 on, which may be empty.
    if (answer->payload[4] == 'N') return std::nullopt;
    return std::string(answer->payload.begin() + 5, answer->payload.end());
}

// Layers are checked against each other: the DIR argument beats the file's netdir_path, --attr 7
// beats the file's 5, a 3000-byte value comes through whole, "zem_debug =" gives an empty string
// rather than unset, and a name set nowhere is nullopt.
TEST(HostLifecycle, AttributesComeFromFileDirectoryAndOverrides) {
    ScratchDir dir;
    const auto request_log = dir.path() / "requests.log";
    const auto config = dir.path() / "host.ini";
    const std::string long_value(3000, 'x');
    std::ofstream(config) << "# comment\n[attributes]\nnetdir_path = /not/this/one\n"
                          << "zem_debug_file = " << request_log.string() << "\n"
                          << "zem_window_size = 5\nzem_debug =\n"
                          << "localhost = " << long_value << "\n[host]\nsecure = no\n";
    const auto net = dir.path() / "net";
    auto host = start_tcp_host(dir, {"--config", config.string(), "--attr", "zem_window_size=7",
                                     net.string()});
    ASSERT_TRUE(host.process && host.process->running());
    FrameClient client(host.port);
    client.listen(kReplyChannel);

    EXPECT_EQ(attribute(client, 1, "netdir_path"), net.string());
    // The host creates the directory it was given.
    EXPECT_TRUE(std::filesystem::is_directory(net));
    EXPECT_EQ(attribute(client, 2, "zem_window_size"), "7");
    // Nothing sets zem_buffer_size here, so this value comes from the host, not from the file.
    EXPECT_EQ(attribute(client, 3, "zem_buffer_size"), "262144"); // zem-host's default
    EXPECT_EQ(attribute(client, 4, "localhost"), long_value);
    EXPECT_EQ(attribute(client, 5, "zem_debug"), "");
    EXPECT_EQ(attribute(client, 6, "temp_dir"), std::nullopt);

    host.process->signal(SIGTERM);
    EXPECT_EQ(host.process->wait_exit(1s), std::optional<int>(0));
    // The log ends with request 6 and then "closed", so all six lookups reached the plug-in before
    // it stopped.
    EXPECT_NE(read_file(request_log).find("request 6 G\nclosed\n"), std::string::npos);
}

// The expected windows fit max(20, ceil(1048576 / chunk)): 262144-byte chunks would need only 4,
// so 20 stays; 1048576 / 7168 = 146.3 rounds up to 147; 20 x 52429 = 1048580 already reaches a
// mebibyte.
TEST(HostLifecycle, DefaultWindowKeepsAMebibyteInFlight) {
    struct Case {
        std::vector<std::string> attributes;
        const char *window;
    } const cases[] = {
        {{}, "20"},                                                   // 256 KiB chunks
        {{"zem_buffer_size=7168"}, "147"},                            // 147 x 7168 >= 1 MiB
        {{"zem_buffer_size=52429"}, "20"},                            // 20 chunks already reach it
        {{"zem_buffer_size=7168", "zem_window_size=5"}, "5"},         // a configured window stays
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        std::vector<std::string> args;
        for (const auto &a : c.attributes) args.insert(args.end(), {"--attr", a});
        args.push_back((dir.path() / "net").string());
        auto host = start_tcp_host(dir, args);
        ASSERT_TRUE(host.process && host.process->running());
        FrameClient client(host.port);
        client.listen(kReplyChannel);
        // The trace prints the case's attributes, since the four cases share no other label.
        EXPECT_EQ(attribute(client, 1, "zem_window_size"), c.window) << testing::PrintToString(c.attributes);
    }
}

// Each flag sets its attribute to "1"; an attribute with no flag stays unset; and an --attr for
// the same name wins, here with the flag given first.
TEST(HostLifecycle, FlagsSetTheAttributesOfPathPolicy) {
    ScratchDir dir;
    const auto net = (dir.path() / "net").string();
    {
        // This host lives in an inner scope, so its objects are gone before the second host starts
        // in the same directory.
        auto host = start_tcp_host(dir, {net, "--allow-local-paths", "--follow-symlinks"});
        ASSERT_TRUE(host.process && host.process->running());
        FrameClient client(host.port);
        client.listen(kReplyChannel);
        EXPECT_EQ(attribute(client, 1, "zem_allow_local_paths"), "1");
        EXPECT_EQ(attribute(client, 2, "zem_follow_symlinks"), "1");
    }
    // Off unless asked for; --attr still decides over a flag.
    auto host = start_tcp_host(dir, {net, "--follow-symlinks", "--attr", "zem_follow_symlinks=no"});
    ASSERT_TRUE(host.process && host.process->running());
    FrameClient client(host.port);
    client.listen(kReplyChannel);
    EXPECT_EQ(attribute(client, 1, "zem_allow_local_paths"), std::nullopt);
    EXPECT_EQ(attribute(client, 2, "zem_follow_symlinks"), "no");
}

// The example file that ships with the host must start the service and let it stop cleanly with
// status 0.
TEST(HostLifecycle, ExampleConfigurationIsAccepted) {
    ScratchDir dir;
    auto host = start_tcp_host(dir, {"--config", ZEM_EXAMPLE_CONFIG, (dir.path() / "net").string()});
    ASSERT_TRUE(host.process && host.process->running());
    host.process->signal(SIGTERM);
    EXPECT_EQ(host.process->wait_exit(1s), std::optional<int>(0)) << host.process->output();
}

// Settings that parse but leave the plug-in without a network directory end with status 1, not 2,
// and the plug-in's report text is passed on. The error code is matched as the report prints it.
TEST(HostLifecycle, FailingInitExitsWithTheReportText) {
    ScratchDir dir;
    // Without DIR or netdir_path the plug-in's init fails.
    auto host = run_host({"--listen", "127.0.0.1:" + std::to_string(free_loopback_port())},
                         dir.path() / "host.log");
    EXPECT_EQ(host->wait_exit(5s), std::optional<int>(1));
    const std::string output = host->output();
    EXPECT_NE(output.find(" ERROR -51988 netdir_path is not set\n"), std::string::npos) << output;
    EXPECT_NE(output.find("init failed: netdir_path is not set"), std::string::npos) << output;
    // The service never starts once init has failed.
    EXPECT_EQ(output.find("service started"), std::string::npos) << output;
}

// The test plug-in's test_start_failure attribute picks the failure: "report" fails start at once,
// and "thread" leaves a service thread that never says it started.
TEST(HostLifecycle, FailingStartExitsWithTheReportText) {
    struct Case {
        const char *mode;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"report", "start failed: the service thread cannot be created"},
        // The thread runs on: the host must not call term or unload.
        {"thread", "start failed: the service thread did not start within 10000 ms"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ScratchDir dir;
        auto host = run_host({"--listen", "127.0.0.1:" + std::to_string(free_loopback_port()),
                              "--attr", std::string("test_start_failure=") + c.mode,
                              (dir.path() / "net").string()},
                             dir.path() / "host.log");
        EXPECT_EQ(host->wait_exit(5s), std::optional<int>(1));
        EXPECT_NE(host->output().find(c.expected), std::string::npos) << host->output();
    }
}

// A path that does not exist must end with status 1, and the message names the path followed by ":
// " and the loader's own error text.
TEST(HostLifecycle, MissingPluginIsNamedWithTheLoaderError) {
    ScratchDir dir;
    const std::string missing = (dir.path() / "libabsent.so").string();
    ChildProcess host(ZEM_HOST_BINARY,
                      {"--plugin", missing, "--listen",
                       "127.0.0.1:" + std::to_string(free_loopback_port()),
                       (dir.path() / "net").string()},
                      dir.path() / "host.log");
    EXPECT_EQ(host.wait_exit(5s), std::optional<int>(1));
    EXPECT_NE(host.output().find("cannot load the plug-in " + missing + ": "), std::string::npos)
        << host.output();
}

} // namespace
} // namespace zem::host_test
