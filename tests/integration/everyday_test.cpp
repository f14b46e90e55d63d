// zem as people use cp, scp and rsync, through the real host: every failure
// answered at once with its cause and exit status, destinations by the
// rules of cp and scp, several files over one connection, --json, resuming
// a retrieve that was cut off, and the chunk size learned from the host.
#include "integration_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace zem::integration {
namespace {

// One mebibyte (1,048,576 bytes). It sizes the files below and the steps by which Resume waits for
// a partial file to grow.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A failure must come well within zem's timeout: it is answered, not waited out.
constexpr int kTimeout = 20;
// A failure slower than this many seconds counts as waited out. zem is given kTimeout (20 s), so a
// failure found only by the timeout takes about 20 s and trips every EXPECT_LT on seconds.
constexpr double kAtOnce = 5.0;

// Builds the trace label for a run: each argument followed by a space. Any argument longer than 60
// characters is cut to its first 57 plus "...", so the 5001-byte path below shows as 60
// characters.
std::string line_of(const std::vector<std::string> &args) {
    std::string line;
    for (const auto &a : args) line += (a.size() > 60 ? a.substr(0, 57) + "..." : a) + " ";
    return line;
}

// Runs `zem` over the deployment's host and checks how it failed.
void expect_failure(const Deployment &d, const std::vector<std::string> &args, int status, const std::string &text) {
    // Puts the command line into every failure message from this call, so a failing row of a table
    // says which row it was.
    SCOPED_TRACE(line_of(args));
    const auto run = run_zem(d.zem(args, kTimeout));
    EXPECT_EQ(run.status, status) << run.err;
    // The text only has to appear somewhere in standard error, so a message may carry a prefix
    // before the expected words.
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    EXPECT_LT(run.seconds, kAtOnce) << "answered, not timed out";
}

// Parameterised by transport, so each failure case is checked once over TCP and once over NATS
// (see the instantiation below).
class Answers : public ::testing::TestWithParam<Transport> {};

// Each failure a user meets: the exit status, words that name the cause,
// and nothing under the final name.
TEST_P(Answers, EveryFailureIsAnsweredAtOnceWithItsCause) {
    Deployment d(GetParam());
    ASSERT_TRUE(d.ready());
    // net is the host's served directory and local is the requester's side. Every case runs
    // against this one setup, so anything a case left behind would show in the listings at the
    // end.
    const fs::path net = d.net(), local = d / "local";
    fs::create_directories(net / "dir" / "sub");
    fs::create_directories(local / "tree");
    write_file(net / "file", "remote file");
    write_file(net / "dir" / "inside", "inside");
    // A FIFO on the host is the non-regular entry that get and du must refuse.
    ASSERT_EQ(::mkfifo((net / "fifo").c_str(), 0644), 0);
    write_file(local / "file", "local file");
    write_file(local / "tree" / "t", "t");
    // One name component of 300 bytes, reported as "(300 bytes)" in place of the name.
    const std::string long_name(300, 'n');
    std::string long_path;
    while (long_path.size() < 5000) long_path += "abcdefghi/";
    // "abcdefghi/" is 10 bytes, so the loop stops at 500 copies (5000 bytes). The final x makes
    // 5001, the length the expected messages quote.
    long_path += "x";
    const std::string to = (local / "got").string();

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const std::string file = (local / "file").string(), tree = (local / "tree").string();
    // Each row holds the arguments, the exact exit status and a piece of the message. The status
    // depends on the command as well as the cause: a too-long name expects 3 for get but 5 for
    // put, and "file/under" likewise expects 3 for get and 5 for put.
    const std::vector<Case> cases = {
        {{"get", "dir", to}, 5, "dir: is a folder on the host; use -r for a tree"},
        {{"get", "-r", "file", to}, 5, "file: not a folder on the host"},
        {{"get", "missing", to}, 3, "missing: no such file or folder on the host"},
        {{"get", "file/under", to}, 3, "file/under: a part of the path is a file on the host, not a folder"},
        {{"get", "../outside", to}, 5, "../outside: refused by the host: `..` is not allowed"},
        {{"get", "fifo", to}, 5, "fifo: refused by the host: not a regular file or folder (a FIFO, socket or device)"},
        {{"get", long_name, to}, 3, "(300 bytes): name too long for the host"},
        {{"get", long_path, to}, 3, "(5001 bytes): name too long for the host"},
        {{"get", "--local", "/etc/hostname", to}, 5, "host paths (--local) are allowed only when it runs with --allow-local-paths"},
        {{"put", file, long_name}, 5, "(300 bytes): name too long for the host"},
        {{"put", file, long_path}, 5, "(5001 bytes): name too long for the host"},
        {{"put", file, "file/under"}, 5, "file/under: a part of the path is a file on the host, not a folder"},
        {{"put", file, "../outside"}, 5, "../outside: refused by the host: `..` is not allowed"},
        {{"put", "-r", tree, "file"}, 5, "file: a file is in the way on the host"},
        {{"put", "-r", file, "x"}, 2, "is not a folder (leave out -r for a file)"},
        {{"put", tree, "x"}, 2, "is a folder (use -r for a tree)"},
        {{"put", (local / "absent").string(), "x"}, 3, "absent: no such file or folder"},
        {{"rm", "dir"}, 5, "dir: is a folder on the host; use rm -r for a tree"},
        {{"rm", "-r", "."}, 5, "the served directory itself cannot be removed"},
        {{"rm", "missing"}, 3, "missing: no such file or folder on the host"},
        {{"du", "-r", "file"}, 3, "file: not a folder on the host"},
        {{"du", "fifo"}, 5, "fifo: refused by the host: not a regular file or folder"},
        {{"get", "file", (local / "absent" / "got").string()}, 5, "no such file or folder"},
        {{"get", "file", (local / "absent" / "folder").string() + "/"}, 5, "cannot make the folder"},
        {{"get", "-r", "dir", file}, 2, "exists and is not a folder"},
    };
    // The cases run one after another against the same trees, so none may change what a later case
    // sees.
    for (const Case &c : cases) expect_failure(d, c.args, c.status, c.text);
    // No case, get or put, may create the local destination, not even after a failure.
    EXPECT_FALSE(fs::exists(to));
    // The listing must be exactly the two entries made above, so any file left by a failed get,
    // dot-named or not, fails here.
    EXPECT_EQ(list_dir(local), (std::vector<std::string>{"file", "tree"})) << "nothing left, hidden or not";
    // The host side is untouched too, including after the refused rm of dir and rm -r of the
    // served directory itself.
    EXPECT_EQ(list_dir(net), (std::vector<std::string>{"dir", "fifo", "file"}));
    EXPECT_EQ(list_dir(net / "dir"), (std::vector<std::string>{"inside", "sub"}));
}

// Runs the Answers suite once per transport, with instance names given by transport_param_name.
INSTANTIATE_TEST_SUITE_P(Transports, Answers, ::testing::Values(Transport::tcp, Transport::nats),
                         transport_param_name);

// A command prefix that runs a program as an unprivileged user when the
// tests run as root (whom permissions do not stop); empty otherwise.
std::vector<std::string> unprivileged() {
    // Not root: permissions already apply, so commands run unchanged.
    if (::geteuid() != 0) return {};
    // setpriv switches to uid and gid 65534 and clears supplementary groups. "--" ends its
    // options, so the wrapped command follows.
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

TEST(Answers, PermissionDeniedOnEitherSide) {
    // As root without setpriv, permissions would stop nothing and the expected denials could not
    // happen.
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root, and no setpriv to drop it";
    ScratchDir scratch;
    // Removes group and other write on the scratch root. Read and search bits stay, so the dropped
    // user can still reach inside.
    fs::permissions(scratch.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    const fs::path net = scratch / "net", local = scratch / "local";
    fs::create_directories(net / "locked");
    fs::create_directories(local / "shut");
    // net and local are fully open, so the unprivileged host and requester can create files there;
    // only the entries below are shut.
    fs::permissions(net, fs::perms::all);
    fs::permissions(local, fs::perms::all);
    write_file(net / "secret", "secret");
    write_file(net / "open", "open");
    write_file(local / "unreadable", "unreadable");
    // No permission bits at all: neither side can read secret.
    fs::permissions(net / "secret", fs::perms::none);
    // Readable and searchable but writable by nobody, so a put cannot create locked/new.
    fs::permissions(net / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    fs::permissions(local / "unreadable", fs::perms::none);
    // The same on the local side: shut can be entered, but a get cannot write into it.
    fs::permissions(local / "shut", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    write_file(local / "file", "file");
    // Open to all, so the unprivileged requester can read it for the put into locked/.
    fs::permissions(local / "file", fs::perms::all);
    if (::geteuid() == 0) {
        // The unprivileged user owns none of it.
        ASSERT_EQ(::chown(net.c_str(), 0, 0), 0);
    }

    HostSettings settings;
    settings.netdir = net;
    // The host itself runs under the same unprivileged prefix, so host-side denials are real
    // permission failures for that user.
    settings.wrapper = unprivileged();
    Host host(scratch.path(), settings);
    ASSERT_TRUE(host.started());
    const auto zem = [&](const std::vector<std::string> &args) {
        // The requester also runs unprivileged, with no standard-input file. "--timeout 20" goes
        // before the case's arguments so kAtOnce can tell an answer from a wait.
        return run_zem_with(unprivileged(), {}, join(join(host.zem_options(), {"--timeout", "20"}), args));
    };
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    // Two denials happen on the host and two locally (a folder the requester cannot write into, a
    // file it cannot read). All four expect status 5.
    const std::vector<Case> cases = {
        {{"get", "secret", (local / "got").string()}, "secret: permission denied on the host"},
        {{"put", (local / "file").string(), "locked/new"}, "locked/new: permission denied on the host"},
        {{"get", "open", (local / "shut" / "got").string()}, "permission denied"},
        {{"put", (local / "unreadable").string(), "x"}, "unreadable: permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(line_of(c.args));
        const auto run = zem(c.args);
        // The host's output is appended, so a wrong status shows what the host logged.
        EXPECT_EQ(run.status, 5) << run.err << host.output();
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        EXPECT_LT(run.seconds, kAtOnce);
    }
    // None of the four denied transfers leaves a file on either side.
    EXPECT_FALSE(fs::exists(local / "got"));
    EXPECT_TRUE(fs::is_empty(local / "shut"));
    EXPECT_FALSE(fs::exists(net / "locked" / "new"));
    EXPECT_FALSE(fs::exists(net / "x"));
}

// Whether the tests may make a mount namespace of their own, for a small
// file system that fills up.
bool can_mount_privately() { return test_support::run_shell("unshare -rm true 2>/dev/null") == 0; }

TEST(Answers, FullDisksOnEitherSide) {
    ScratchDir scratch;
    const fs::path local = scratch / "local";
    fs::create_directories(local);
    // 3 MiB is three times the 1 MiB file system the host gets below, so the put must run out of
    // space.
    write_pattern_file(local / "big", 3 * kMiB, 5);

    // This side: /dev/full is a device that is always full.
    if (fs::exists("/dev/full")) {
        HostSettings settings;
        Deployment d(Transport::tcp, settings);
        ASSERT_TRUE(d.ready());
        fs::create_directories(d.net());
        write_pattern_file(d.net() / "big", kMiB, 6);
        // Running out of local space is expected as status 4, the same status the host-side case
        // expects.
        expect_failure(d, {"get", "big", "/dev/full"}, 4, "cannot write /dev/full: no space left on the local disk");
    }
    // Skipping here keeps the local half's result, since that half has already run.
    if (!can_mount_privately()) GTEST_SKIP() << "no private mounts here for a full disk on the host";
    // The host's: its served directory is a 1 MiB file system of its own.
    const fs::path net = scratch / "net";
    fs::create_directories(net);
    HostSettings settings;
    settings.netdir = net;
    // The words after the script become $0 and $@ for sh -c. The script mounts a 1 MiB tmpfs over
    // net inside the private mount namespace, then execs them, so only the host sees the small
    // file system.
    settings.wrapper = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                        "mount -t tmpfs -o size=1m tmpfs " + test_support::shell_quote(net.string()) +
                            " && exec \"$0\" \"$@\""};
    Host host(scratch.path(), settings);
    ASSERT_TRUE(host.started());
    // Run with the host's own options, since this host has no Deployment around it.
    const auto put = run_zem(join(join(host.zem_options(), {"--timeout", "20"}), {"put", (local / "big").string(), "big"}));
    EXPECT_EQ(put.status, 4) << put.err;
    EXPECT_NE(put.err.find("big: no space left on the host"), std::string::npos) << put.err;
    EXPECT_LT(put.seconds, kAtOnce);
}

TEST(Answers, BusyHostAndWrongSecret) {
    ScratchDir keys;
    // Two different secrets: the host is given the first, and the second is used as the wrong one.
    write_file(keys / "secret", "correct horse battery staple\n");
    write_file(keys / "wrong", "battery staple\n");
    // The secret file is readable and writable by its owner only.
    fs::permissions(keys / "secret", fs::perms::owner_read | fs::perms::owner_write);
    HostSettings settings;
    // Config text for the host: at most one TCP connection at a time, and a secret required.
    settings.host_section = "tcp_max_connections = 1\nsecret_file = " + (keys / "secret").string() + "\n";
    Deployment d(Transport::tcp, settings);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d / "local");
    write_file(d / "local" / "file", "file");
    const std::string to = (d / "local" / "got").string();

    // A wrong secret is refused with status 5 and a hint that points at --secret-file.
    expect_failure(d, {"--secret-file", (keys / "wrong").string(), "get", "file", to}, 5,
                   "the host refused the connection: authentication failed (is --secret-file the host's secret?)");
    // With no secret at all, the refusal states that the host requires one.
    expect_failure(d, {"get", "file", to}, 5, "the host requires a secret (--secret-file)");
    {
        // Holds one connection open for this block. Reading its first frame shows the host has
        // accepted and counted it, so the next connection exceeds tcp_max_connections = 1.
        RawConnection holder(d.host().port());
        ASSERT_TRUE(holder.read_frame(5s)); // HELLO: the connection is counted
        // With the right secret, the only refusal left is the connection limit, and it answers
        // with status 7.
        expect_failure(d, {"--secret-file", (keys / "secret").string(), "get", "file", to}, 7,
                       "host busy: 1 connections are open; try again later");
    }
    // The held connection has closed by now, and none of the three attempts wrote the destination.
    EXPECT_FALSE(fs::exists(to));
    EXPECT_EQ(list_dir(d / "local"), std::vector<std::string>{"file"});
}

// In secure mode a host path outside the secure directories is refused
// with an answer.
TEST(Answers, SecureModeRefusalsAreAnswered) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp", outside = dir / "outside";
    fs::create_directories(tmp);
    fs::create_directories(outside);
    write_file(outside / "secret", "outside");
    HostSettings settings;
    settings.netdir = tmp / "net";
    settings.secure = true;
    // Local paths are allowed, so this refusal comes from secure mode and not from the
    // --allow-local-paths check in the Answers table.
    settings.attributes = {"zem_allow_local_paths=1"};
    // TMPDIR points into tmp, which also holds the served directory; outside is a sibling of tmp.
    settings.env = {"TMPDIR=" + tmp.string()};
    Host host(dir.path(), settings);
    ASSERT_TRUE(host.started());
    const auto run = run_zem(join(join(host.zem_options(), {"--timeout", "20"}),
                                  {"get", "--local", (outside / "secret").string(), (dir / "got").string()}));
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_NE(run.err.find("refused by the host"), std::string::npos) << run.err;
    EXPECT_LT(run.seconds, kAtOnce);
    EXPECT_FALSE(fs::exists(dir / "got"));
}

// Reads a FIFO to its end on a thread of its own.
class FifoReader {
public:
    // The thread starts in the constructor. open with O_RDONLY blocks until a writer opens the
    // FIFO, then reads until the writer closes it (read returns 0). If open fails, the text stays
    // empty.
    explicit FifoReader(const fs::path &fifo) : thread_([this, fifo] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char buffer[4096];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
        if (fd >= 0) ::close(fd);
    }) {}
    // Joins first, so the text is complete only after the writer has closed. Later calls return
    // the same text.
    std::string text() {
        if (thread_.joinable()) thread_.join();
        return text_;
    }
    // Joining here keeps the thread from outliving text_. It still waits for a writer to open and
    // close the FIFO.
    ~FifoReader() {
        if (thread_.joinable()) thread_.join();
    }

private:
    // Declared before thread_, so it is built before the thread starts appending to it; members
    // are constructed in declaration order.
    std::string text_;
    std::thread thread_;
};

// Where a retrieve goes, for each kind of destination: the data lands
// where cp and scp would put it, a link is written through, a FIFO or
// device is written to, and nothing is ever replaced by a file of its own.
TEST(Destinations, RetrieveFollowsCpAndScp) {
    Deployment d(Transport::tcp);
    ASSERT_TRUE(d.ready());
    fs::create_directories(d.net() / "up" / "tree" / "inner");
    write_file(d.net() / "up" / "f", "remote f");
    write_file(d.net() / "up" / "tree" / "inner" / "t", "remote t");
    const fs::path l = d / "local";

    // The order must match kind_names, which the trace below indexes by Kind.
    enum Kind { missing, file, folder, folder_slash, missing_slash, slash_no_parent, link_to_file, dangling, fifo,
                dev_null, dash, link_to_stdout };
    const char *const kind_names[] = {"missing", "file", "folder", "folder/", "missing/", "no-parent/",
                                      "link to a file", "dangling link", "FIFO", "/dev/null", "-",
                                      "link to /dev/stdout"};
    struct Case {
        Kind kind;
        bool tree;
        int status;
        std::string lands;   // relative to local: where the data is, "" for none
        std::string stdout_; // what zem writes on standard output
    };
    // Single-file rows fetch up/f and tree rows fetch up/tree. A tree into a missing dest becomes
    // dest itself (dest/inner/t); into an existing folder it nests as dest/tree/inner/t. A tree
    // into a file, a FIFO or "-" expects status 2.
    const std::vector<Case> cases = {
        {missing, false, 0, "dest", ""},
        {file, false, 0, "dest", ""},
        {folder, false, 0, "dest/f", ""},
        {folder_slash, false, 0, "dest/f", ""},
        {missing_slash, false, 0, "dest/f", ""},
        {slash_no_parent, false, 5, "", ""},
        {link_to_file, false, 0, "target", ""},
        {dangling, false, 5, "", ""},
        {fifo, false, 0, "", ""},
        {dev_null, false, 0, "", ""},
        {dash, false, 0, "", "remote f"},
        {link_to_stdout, false, 0, "", "remote f"},
        {missing, true, 0, "dest/inner/t", ""},
        {folder, true, 0, "dest/tree/inner/t", ""},
        {folder_slash, true, 0, "dest/tree/inner/t", ""},
        {missing_slash, true, 0, "dest/tree/inner/t", ""},
        {file, true, 2, "", ""},
        {fifo, true, 2, "", ""},
        {dash, true, 2, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tree ? "get -r into " : "get into ") + kind_names[c.kind]);
        // Every case starts from an empty local folder.
        fs::remove_all(l);
        fs::create_directories(l);
        std::string dest = (l / "dest").string();
        switch (c.kind) {
        case missing: break;
        case file: write_file(l / "dest", "old"); break;
        case folder: fs::create_directories(l / "dest"); break;
        case folder_slash: fs::create_directories(l / "dest"); dest += "/"; break;
        case missing_slash: dest += "/"; break;
        // The parent "no" does not exist, so the trailing-slash folder cannot be made. The case
        // expects 5 and no "no" folder afterwards.
        case slash_no_parent: dest = (l / "no" / "dest").string() + "/"; break;
        case link_to_file: write_file(l / "target", "old"); fs::create_symlink("target", l / "dest"); break;
        case dangling: fs::create_symlink("nowhere", l / "dest"); break;
        case fifo: ASSERT_EQ(::mkfifo((l / "dest").c_str(), 0644), 0); break;
        case dev_null: dest = "/dev/null"; break;
        case dash: dest = "-"; break;
        case link_to_stdout: fs::create_symlink("/dev/stdout", l / "dest"); break;
        }
        std::unique_ptr<FifoReader> reader;
        // Opening a FIFO for writing blocks until a reader opens it, so the reader starts before
        // zem. Tree cases into a FIFO expect status 2 and get no reader.
        if (c.kind == fifo && !c.tree) reader = std::make_unique<FifoReader>(l / "dest");
        const auto run = run_zem(d.zem(c.tree ? std::vector<std::string>{"get", "-r", "up/tree", dest}
                                              : std::vector<std::string>{"get", "up/f", dest}));
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.stdout_);
        if (!c.lands.empty()) {
            EXPECT_EQ(read_file(l / c.lands), c.tree ? "remote t" : "remote f");
        }
        if (reader) {
            EXPECT_EQ(reader->text(), "remote f");
        }
        // What was there keeps its kind.
        if (c.kind == link_to_file || c.kind == dangling || c.kind == link_to_stdout) {
            EXPECT_TRUE(fs::is_symlink(l / "dest"));
        }
        if (c.kind == fifo) {
            EXPECT_TRUE(fs::is_fifo(l / "dest"));
        }
        // Only the tree case fails onto a file, and the file keeps its old contents.
        if (c.kind == file && c.status != 0) {
            EXPECT_EQ(read_file(l / "dest"), "old");
        }
        if (c.kind == dangling) {
            // A dangling link's target is not created by following it.
            EXPECT_FALSE(fs::exists(l / "nowhere"));
        }
        if (c.kind == slash_no_parent) {
            EXPECT_FALSE(fs::exists(l / "no"));
        }
        // No dot-named entry may be left behind, such as a partial file like the .big.zem-partial
        // that Resume checks for.
        for (const auto &name : list_dir(l)) EXPECT_NE(name[0], '.') << "left behind: " << name;
    }
}

// Where a store goes on the host: scp's rules, learned from the host.
TEST(Destinations, StoreFollowsScp) {
    Deployment d(Transport::tcp);
    ASSERT_TRUE(d.ready());
    const fs::path l = d / "local";
    fs::create_directories(l / "tree" / "inner");
    write_file(l / "f", "local f");
    write_file(l / "tree" / "inner" / "t", "local t");
    write_file(l / "stdin", "from standard input");
    struct Case {
        std::vector<std::string> args;
        std::string existing; // made on the host first: "dir" a folder, "nested" dest/tree, "file" a file
        int status;
        std::string lands; // on the host: where the data is
    };
    const std::string f = (l / "f").string(), tree = (l / "tree").string();
    // The rules are the same as for Destinations. A missing dest becomes the file or tree, and an
    // existing folder receives it under its name. A trailing slash means a folder, and an existing
    // file is overwritten by a file but refused (5) for a tree.
    const std::vector<Case> cases = {
        {{"put", f, "dest"}, "", 0, "dest"},
        {{"put", f, "dest"}, "dir", 0, "dest/f"},
        {{"put", f, "dest/"}, "dir", 0, "dest/f"},
        {{"put", f, "dest/"}, "", 0, "dest/f"},
        {{"put", f, "dest"}, "file", 0, "dest"},
        {{"put", "--resume", f, "dest"}, "dir", 0, "dest/f"},
        {{"put", "-r", tree, "dest"}, "", 0, "dest/inner/t"},
        {{"put", "-r", tree, "dest"}, "dir", 0, "dest/tree/inner/t"},
        {{"put", "-r", tree, "dest/"}, "", 0, "dest/tree/inner/t"},
        {{"put", "-r", tree, "dest"}, "file", 5, ""},
        // A resumed tree goes where the interrupted put was filling: into
        // dest when that holds the tree's folder, else dest itself.
        {{"put", "-r", "--resume", tree, "dest"}, "", 0, "dest/inner/t"},
        {{"put", "-r", "--resume", tree, "dest"}, "dir", 0, "dest/inner/t"},
        {{"put", "-r", "--resume", tree, "dest"}, "nested", 0, "dest/tree/inner/t"},
        {{"put", "-r", "--resume", tree, "dest/"}, "", 0, "dest/tree/inner/t"},
        {{"put", "-r", "--resume", tree, "dest/"}, "nested", 0, "dest/tree/inner/t"},
        {{"put", "-", "dest"}, "", 0, "dest"},
        {{"put", "-", "dest/"}, "", 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(line_of(c.args) + " onto " + (c.existing.empty() ? "nothing" : c.existing));
        // The host side is reset for every case; the local sources stay as they are.
        fs::remove_all(d.net());
        fs::create_directories(d.net());
        if (c.existing == "dir") fs::create_directories(d.net() / "dest");
        if (c.existing == "nested") fs::create_directories(d.net() / "dest" / "tree");
        if (c.existing == "file") write_file(d.net() / "dest", "remote");
        // "put -" reads standard input, so the stdin file is given to zem as its standard input.
        const bool from_stdin = c.args[1] == "-";
        const auto run = run_zem_with({}, from_stdin ? l / "stdin" : fs::path(), d.zem(c.args));
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.lands.empty()) continue;
        // Whether the row has "-r" anywhere decides which local content is expected at the landing
        // place.
        const bool is_tree = std::find(c.args.begin(), c.args.end(), "-r") != c.args.end();
        const std::string expected = from_stdin ? "from standard input" : is_tree ? "local t" : "local f";
        EXPECT_EQ(read_file(d.net() / c.lands), expected);
    }
}

class Many : public ::testing::TestWithParam<Transport> {};

// Several files, or trees, in one run: each goes into the folder under its
// name, one missing source does not stop the others, and the run ends with
// a summary and the first failure's status.
TEST_P(Many, SeveralSourcesGoOverOneConnection) {
    Deployment d(GetParam());
    ASSERT_TRUE(d.ready());
    const fs::path l = d / "local";
    fs::create_directories(l);
    // The files are 100000 bytes, 21504 bytes (three chunks of 7168) and, below, an empty file c.
    // All three go over the same run.
    write_pattern_file(l / "a", 100000, 1);
    write_pattern_file(l / "b", 7168 * 3, 2);
    write_file(l / "c", "");
    make_tree(l / "t1", 20, 3);
    make_tree(l / "t2", 20, 4);

    // The trailing slash in "in/" lets the missing folder be made for several sources.
    const auto put = run_zem(d.zem({"put", (l / "a").string(), (l / "b").string(), (l / "c").string(), "in/"}));
    ASSERT_EQ(put.status, 0) << put.err;
    // The summary on standard error counts sources: 3 of 3.
    EXPECT_NE(put.err.find("zem: 3 of 3 transferred"), std::string::npos) << put.err;
    for (const char *name : {"a", "b", "c"}) EXPECT_EQ(compare_files(l / name, d.net() / "in" / name), "");

    // "trees" does not exist yet, and with several sources each tree still goes under its name:
    // trees/t1 and trees/t2.
    const auto trees = run_zem(d.zem({"put", "-r", (l / "t1").string(), (l / "t2").string(), "trees"}));
    ASSERT_EQ(trees.status, 0) << trees.err;
    EXPECT_EQ(compare_trees(l / "t1", d.net() / "trees" / "t1"), "");
    EXPECT_EQ(compare_trees(l / "t2", d.net() / "trees" / "t2"), "");

    // The missing source is in the middle, yet b after it still transfers. The run exits 3, the
    // status of its one failure.
    const auto get = run_zem(d.zem({"get", "in/a", "in/missing", "in/b", (l / "back").string() + "/"}));
    EXPECT_EQ(get.status, 3) << get.err;
    EXPECT_NE(get.err.find("in/missing: no such file or folder on the host"), std::string::npos) << get.err;
    EXPECT_NE(get.err.find("zem: 2 of 3 transferred"), std::string::npos) << get.err;
    EXPECT_NE(get.err.find("; 1 failed"), std::string::npos) << get.err;
    EXPECT_EQ(list_dir(l / "back"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(compare_files(l / "a", l / "back" / "a"), "");

    // back already exists from the previous get, so the trees land as back/t1 and back/t2 beside a
    // and b. -q leaves standard error empty.
    const auto back = run_zem(d.zem({"-q", "get", "-r", "trees/t1", "trees/t2", (l / "back").string()}));
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "") << "-q: no summary";
    EXPECT_EQ(compare_trees(l / "t2", l / "back" / "t2"), "");

    // Several sources need a folder to go into: said before connecting.
    const auto not_folder = run_zem(d.zem({"get", "in/a", "in/b", (l / "a").string()}));
    EXPECT_EQ(not_folder.status, 2) << not_folder.err;
    EXPECT_NE(not_folder.err.find("is not a folder: several sources go into a folder"), std::string::npos);

    if (GetParam() == Transport::tcp) {
        // One connection carried all of a run's transfers.
        const std::string log = d.host().output();
        std::size_t opened = 0;
        // Counts the host log's ") opened" lines, searching again from one past each match. Four
        // runs reached the host (put, trees, get, back); the not-folder run stopped before
        // connecting, so 4 means one connection per run.
        for (auto at = log.find(") opened"); at != std::string::npos; at = log.find(") opened", at + 1)) ++opened;
        EXPECT_EQ(opened, 4u) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Many, ::testing::Values(Transport::tcp, Transport::nats), transport_param_name);

TEST(CommandLine, OptionsGoAnywhereAndJsonReportsEachTransfer) {
    Deployment d(Transport::tcp);
    ASSERT_TRUE(d.ready());
    const fs::path l = d / "local";
    make_tree(l / "tree", 5, 9);
    write_file(l / "f", "twelve bytes");

    const std::string url = d.host().url();
    // The same put with its options before the command, after it, after the arguments, and in long
    // form. Each must succeed.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-r", "--url", url, "put", (l / "tree").string(), "t1"},
             {"put", (l / "tree").string(), "t2", "--url", url, "-r", "-q", "--timeout", "9"},
             {"--quiet", "put", "--url", url, "-r", (l / "tree").string(), "t3"}}) {
        SCOPED_TRACE(line_of(args));
        const auto run = run_zem(args);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    for (const char *t : {"t1", "t2", "t3"}) EXPECT_EQ(compare_trees(l / "tree", d.net() / t), "");

    // One source exists and one does not, so the run exits 3 and writes one JSON line per source
    // on standard output.
    const auto json = run_zem(d.zem({"--json", "put", (l / "f").string(), (l / "absent").string(), "j/"}));
    EXPECT_EQ(json.status, 3) << json.err;
    const auto newline = json.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << json.out;
    // The output is split at the first newline. second keeps its trailing newline, which the check
    // below requires.
    const std::string first = json.out.substr(0, newline), second = json.out.substr(newline + 1);
    // rfind(prefix, 0) == 0 tests that the line starts with the prefix. "twelve bytes" is 12 bytes
    // long.
    EXPECT_EQ(first.rfind("{\"command\":\"put\",\"path\":\"" + (l / "f").string() +
                              "\",\"destination\":\"j/f\",\"bytes\":12,\"seconds\":",
                          0),
              0u)
        << first;
    // The host checked the bytes: the digest both sides agreed on.
    EXPECT_NE(first.find(",\"result\":\"ok\",\"digest\":\"xxh3:"), std::string::npos) << first;
    // From "xxh3:" to the end of the line: 5 for the prefix, 32 digest characters, and 2 for the
    // closing quote and brace. So the digest is the line's last field.
    EXPECT_EQ(first.size() - first.find("xxh3:"), 5u + 32u + 2u) << first;
    EXPECT_NE(second.find("\"bytes\":0,"), std::string::npos) << second;
    EXPECT_NE(second.find("\"result\":\"not found\",\"error\":\"" + (l / "absent").string() +
                          ": no such file or folder\"}\n"),
              std::string::npos)
        << second;
    // Names stay valid JSON: quotes and control characters escaped, bytes
    // that are not UTF-8 replaced; well-formed UTF-8 passes as it is.
    const std::string odd = (l / "caf\xc3\xa9 \"q\"\t\xff\xc3").string();
    const auto escaped = run_zem(d.zem({"--json", "put", odd, "j/"}));
    // Status 3 because no such file exists; only how its name is written is checked.
    EXPECT_EQ(escaped.status, 3) << escaped.err;
    EXPECT_NE(escaped.out.find("\"path\":\"" + (l / "caf\xc3\xa9 \\\"q\\\"\\u0009\\ufffd\\ufffd").string() + "\""),
              std::string::npos)
        << escaped.out;

    // --json is accepted after the command as well.
    const auto du = run_zem(d.zem({"du", "--json", "j/f"}));
    EXPECT_EQ(du.status, 0) << du.err;
    EXPECT_NE(du.out.find("{\"command\":\"du\",\"path\":\"j/f\",\"bytes\":12,"), std::string::npos) << du.out;

    const auto version = run_zem({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "zem 1.0\n");
    // None of these runs has a --url. Each is a command-line mistake that exits 2 with the quoted
    // explanation.
    for (const auto &[args, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"ls", "x"}, "unknown command \"ls\": the commands are put, get, rm and du"},
             {{}, "a command is needed: put, get, rm or du"},
             {{"get", "a", "b", "--frobnicate"}, "unknown option --frobnicate"},
             {{"rm", "--gzl", "x"}, "--gzl go with put and get only"}}) {
        const auto run = run_zem(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    }
}

class Resume : public ::testing::TestWithParam<Transport> {};

// A get cut off by SIGKILL keeps its partial file; a get --resume cut off
// by SIGINT continues it, keeps what it added and says so; the next
// --resume completes it. The host is paused while the requester is cut off,
// so that the transfer cannot finish first.
TEST_P(Resume, KilledGetAndInterruptedResumeKeepTheirPartAndFinish) {
    HostSettings settings;
    // 8 MiB in 1024-byte chunks is 8192 chunks, so the transfer is still running when the partial
    // file passes each mark.
    settings.buffer_size = 1024; // many chunks: the transfer takes its time
    Deployment d(GetParam(), settings);
    ASSERT_TRUE(d.ready());
    const std::uint64_t size = 8 * kMiB;
    fs::create_directories(d.net());
    write_pattern_file(d.net() / "big", size, 17);
    const fs::path l = d / "local";
    fs::create_directories(l);
    // A get keeps its data in this dot-named file beside the destination. The destination name
    // appears only once the get completes.
    const fs::path partial = l / ".big.zem-partial";

    // Starts zem with its own log and waits up to 60 s until the partial file holds at least
    // `beyond` bytes. It then stops the host with SIGSTOP so no more data arrives, signals zem,
    // and waits up to 20 s for it to exit before resuming the host. It returns the exit status and
    // zem's output.
    auto cut_off = [&](const std::vector<std::string> &args, std::uint64_t beyond, int signal) {
        auto zem = start_zem(d.zem(args), d / ("zem-" + std::to_string(beyond) + ".log"));
        EXPECT_TRUE(wait_until([&] { return size_of(partial) >= static_cast<long long>(beyond); }, 60s))
            << zem->output();
        d.host().process().signal(SIGSTOP);
        zem->signal(signal);
        const auto status = zem->wait_exit(20s);
        d.host().process().signal(SIGCONT);
        return std::make_pair(status, zem->output());
    };

    const auto killed = cut_off({"get", "big", (l / "big").string()}, kMiB, SIGKILL);
    // Expected as 128 plus the signal number: 137 for SIGKILL.
    EXPECT_EQ(killed.first, std::optional<int>(128 + SIGKILL));
    EXPECT_FALSE(fs::exists(l / "big"));
    // The killed get kept at least kMiB bytes, and the assert requires fewer than the whole 8 MiB.
    const auto first = static_cast<std::uint64_t>(size_of(partial));
    ASSERT_LT(first, size);
    // The kept part must equal the source's first `first` bytes, byte for byte.
    copy_range(d.net() / "big", l / "expected", 0, first);
    EXPECT_EQ(compare_files(partial, l / "expected"), "");

    // The resume is cut at least 1 MiB past where the kill left off. SIGINT is used so zem can say
    // what it kept; 130 is 128 plus SIGINT's 2.
    const auto interrupted = cut_off({"get", "--resume", "big", (l / "big").string()}, first + kMiB, SIGINT);
    EXPECT_EQ(interrupted.first, std::optional<int>(130)) << interrupted.second;
    EXPECT_NE(interrupted.second.find("are kept in " + partial.string() + " (zem get --resume continues it)"),
              std::string::npos)
        << interrupted.second;
    const auto second = static_cast<std::uint64_t>(size_of(partial));
    // A resume only appends, so the partial file never shrinks.
    EXPECT_GE(second, first + kMiB) << "never cut back";
    copy_range(d.net() / "big", l / "expected", 0, second);
    EXPECT_EQ(compare_files(partial, l / "expected"), "");

    const auto done = run_zem(d.zem({"get", "--resume", "big", (l / "big").string()}));
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(compare_files(d.net() / "big", l / "big"), "");
    // On success the partial file is renamed or removed; only the complete destination remains.
    EXPECT_FALSE(fs::exists(partial));
}

INSTANTIATE_TEST_SUITE_P(Transports, Resume, ::testing::Values(Transport::tcp, Transport::nats), transport_param_name);

class ChunkSize : public ::testing::TestWithParam<Transport> {};

// zem stores in the host's chunk size without being told: chunks of zem's
// old default (7168) would be too large for this host to read. Asking for
// larger chunks than the host's is refused, smaller ones work.
TEST_P(ChunkSize, IsLearnedFromTheHost) {
    HostSettings settings;
    // The host's chunk size is 4096, so the 100000-byte file below takes 25 chunks.
    settings.buffer_size = 4096;
    Deployment d(GetParam(), settings);
    ASSERT_TRUE(d.ready());
    const fs::path l = d / "local";
    fs::create_directories(l);
    write_pattern_file(l / "file", 100000, 23);
    const auto put = run_zem(d.zem({"put", (l / "file").string(), "file"}));
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(compare_files(l / "file", d.net() / "file"), "");
    const auto get = run_zem(d.zem({"get", "file", (l / "back").string()}));
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(compare_files(l / "file", l / "back"), "");

    // Asking for more than the host's chunk size is refused with status 2, even for du.
    const auto larger = run_zem(d.zem({"--buffer-size", "8192", "du", "file"}));
    EXPECT_EQ(larger.status, 2) << larger.err;
    EXPECT_NE(larger.err.find("--buffer-size 8192 is larger than the host's chunk size (4096 bytes)"),
              std::string::npos)
        << larger.err;
    // 1000 is below the host's 4096, so the smaller chunks work and the file arrives intact.
    const auto smaller = run_zem(d.zem({"--buffer-size", "1000", "put", (l / "file").string(), "small"}));
    EXPECT_EQ(smaller.status, 0) << smaller.err;
    EXPECT_EQ(compare_files(l / "file", d.net() / "small"), "");

    if (GetParam() == Transport::nats) {
        // No host serves this subject: said at once, not waited out.
        const auto nobody = run_zem({"--url", d.host().url(), "--subject", "nobody", "--timeout", "20", "du", "x"});
        EXPECT_EQ(nobody.status, 11) << nobody.err;
        EXPECT_NE(nobody.err.find("no host on subject nobody: nothing on the server subscribes to ZemHello_nobody"),
                  std::string::npos)
            << nobody.err;
        EXPECT_LT(nobody.seconds, kAtOnce);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ChunkSize, ::testing::Values(Transport::tcp, Transport::nats),
                         transport_param_name);

} // namespace
} // namespace zem::integration
