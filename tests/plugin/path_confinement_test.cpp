// Confinement beneath the served directory: links planted to the outside
// lead nowhere for any action, links that stay inside work, the served
// directory itself cannot be removed, host paths are an administrator's
// opt-in, and nothing a request opens can make the service wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>

#include "child_process.h"
#include "plugin_fixture.h"

namespace zem::test {
namespace {

// Every file below a directory with its content ("->target" for a link).
std::map<std::string, std::string> snapshot(const fs::path &top)
{
    std::map<std::string, std::string> files;
    // The iterator is used with default options, so it does not descend through directory links; a
    // link is listed but its target is not walked.
    for (const auto &entry : fs::recursive_directory_iterator(top)) {
        const std::string name = fs::relative(entry.path(), top).string();
        if (entry.is_symlink()) files[name] = "->" + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file()) files[name] = read_file(entry.path());
        else files[name] = "<dir>";
    }
    return files;
}

class Confinement : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // The fixture's encode and decode both read zem_buffer_size, so every data block in these
        // tests is 512 bytes; a store longer than that would be cut to 512.
        host.set_attrib("zem_buffer_size", "512");
        host.set_attrib("zem_window_size", "-1");
        // Every test plants its links before the service runs: out and out_file point at the
        // outside tree by absolute path, up_file by a relative path, and in_rel, in_abs and in_dir
        // stay inside netdir.
        outside = root / "outside";
        write_file(outside / "secret.txt", "secret");
        write_file(outside / "tree/x.txt", "outside tree");
        write_file(netdir / "inside/file.txt", "inside");
        fs::create_symlink(outside, netdir / "out");
        fs::create_symlink(outside / "secret.txt", netdir / "out_file");
        fs::create_symlink("../outside/secret.txt", netdir / "up_file");
        fs::create_symlink("inside/file.txt", netdir / "in_rel");
        fs::create_symlink(netdir / "inside/file.txt", netdir / "in_abs");
        fs::create_symlink(netdir / "inside", netdir / "in_dir");
        // Taken after setup, so any change to the outside tree made by the service during the test
        // shows up in TearDown.
        before = snapshot(outside);
    }
    void TearDown() override
    {
        // Every test in this fixture ends with this check, on top of its own expectations.
        EXPECT_EQ(snapshot(outside), before) << "something outside changed";
        PluginTest::TearDown();
    }

    // The id counter is static, so each request made here gets a fresh id, starting at 1001.
    // Source and destination both carry the path, so the same request works for actions that read
    // either field. Only stores get data, and final is 1 so the whole store is one chunk.
    static Request request(int32_t action, const std::string &path, int32_t flags = 0, std::string data = {})
    {
        static int32_t next_id = 1000;
        Request r;
        r.request_id = ++next_id;
        r.action = action;
        r.flags = flags;
        r.source = path;
        r.destination = path;
        if (action == ZEM_STORE) {
            r.data.assign(data.begin(), data.end());
            r.final = 1;
        }
        return r;
    }
    // The one reply to a request (compressions run their first tick), with
    // the data chunks that came along.
    Message answer(const Request &r, std::string *data = nullptr)
    {
        // Clearing first means the messages read below belong to this request alone.
        host.clear_sent();
        send_request(r);
        // With ZEM_FLAG_GZL the reply only comes once the host advances one tick.
        if (r.flags & ZEM_FLAG_GZL) host.advance(1);
        for (const Message &chunk : messages(kData))
            if (data) data->append(chunk.data.begin(), chunk.data.end());
        const auto replies = messages(kReplies);
        EXPECT_EQ(replies.size(), 1u);
        // When no reply came the size check has already failed; an empty Message keeps the
        // caller's checks from reading past the end.
        return replies.empty() ? Message{} : replies[0];
    }
    // Sends the request from another thread and fails the test, instead of
    // hanging, when the service waits on `fifo`: the watchdog then opens
    // the FIFO's other ends so that the service thread can go on.
    Message answer_without_waiting(const Request &r, const fs::path &fifo)
    {
        // The lambda captures by reference, and every path out of this method waits for the
        // future, so nothing it refers to goes out of scope early.
        auto sent = std::async(std::launch::async, [&] { return answer(r); });
        if (sent.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the service waits on " << fifo;
            // The reader is opened first: a non-blocking open for writing fails while a FIFO has
            // no reader, and a non-blocking open for reading succeeds at once. With both ends
            // open, a blocked open on the service thread can return.
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // Waits for the service thread now that it can go on, so the test still gets its reply
            // and the future does not outlive the call.
            const Message late = sent.get();
            ::close(reader);
            ::close(writer);
            return late;
        }
        return sent.get();
    }

    fs::path outside;
    std::map<std::string, std::string> before;
};

TEST_F(Confinement, PlantedLinksLeadNowhereForAnyAction)
{
    start_service();
    enum Answer { store_ack, remove_ack, status };
    struct Case {
        const char *what;
        Request record;
        Answer answer;
    };
    const std::vector<Case> cases = {
        {"store through a directory link", request(ZEM_STORE, "out/new.txt", 0, "evil"), store_ack},
        {"store onto a file link", request(ZEM_STORE, "out_file", 0, "evil"), store_ack},
        {"store onto a relative link", request(ZEM_STORE, "up_file", 0, "evil"), store_ack},
        {"store of a tree through a link", request(ZEM_STORE, "out/t", ZEM_FLAG_DIRECTORY, ""), store_ack},
        {"retrieve of a file link", request(ZEM_RETRIEVE, "out_file"), status},
        {"retrieve of a relative link", request(ZEM_RETRIEVE, "up_file"), status},
        {"retrieve through a directory link", request(ZEM_RETRIEVE, "out/secret.txt"), status},
        {"retrieve of a tree link", request(ZEM_RETRIEVE, "out", ZEM_FLAG_DIRECTORY), status},
        {"compressed retrieve of a file link", request(ZEM_RETRIEVE, "out_file.gzl", ZEM_FLAG_GZL), status},
        {"compressed retrieve through a link", request(ZEM_RETRIEVE, "out/secret.txt.gzl", ZEM_FLAG_GZL), status},
        {"remove through a directory link", request(ZEM_REMOVE, "out/secret.txt"), remove_ack},
        {"tree remove through a directory link", request(ZEM_REMOVE, "out/tree", ZEM_FLAG_DIRECTORY), remove_ack},
        {"disk usage of a file link", request(ZEM_DISK_USAGE, "out_file"), status},
        {"disk usage of a tree link", request(ZEM_DISK_USAGE, "out", ZEM_FLAG_DIRECTORY), status},
    };
    // Each case must send no data and exactly one reply. Retrieves and disk usage report through a
    // ZEM_FAILED status with the code in offset; stores and removes put the code in action, and
    // only removes set final.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string data;
        const Message reply = answer(c.record, &data);
        EXPECT_EQ(data, "") << "nothing is read";
        if (c.answer == status) {
            EXPECT_EQ(reply.action, ZEM_FAILED);
            EXPECT_EQ(reply.offset, -51986);
        } else {
            EXPECT_EQ(reply.action, -51986);
            EXPECT_EQ(reply.final, c.answer == remove_ack ? 1 : 0);
        }
    }
    // One report per refused case, so no case was refused silently or reported twice.
    EXPECT_EQ(host.reports_with(-51986).size(), cases.size());
    // Removing a link removes the link alone.
    EXPECT_EQ(answer(request(ZEM_REMOVE, "out_file")).action, ZEM_ACK);
    EXPECT_EQ(answer(request(ZEM_REMOVE, "out", ZEM_FLAG_DIRECTORY)).action, ZEM_ACK);
    // symlink_status looks at the link, not its target, so this checks the link itself is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(netdir / "out")));
}

TEST_F(Confinement, LinksInsideKeepWorking)
{
    start_service();
    for (const char *link : {"in_rel", "in_abs", "in_dir/file.txt"}) {
        SCOPED_TRACE(link);
        std::string data;
        // The retrieve is sent directly rather than through answer, so only data chunks are
        // checked and the number of replies is not.
        host.clear_sent();
        send_request(request(ZEM_RETRIEVE, link));
        for (const Message &chunk : messages(kData)) data.append(chunk.data.begin(), chunk.data.end());
        EXPECT_EQ(data, "inside");
        // 6 is the length of "inside", the content of inside/file.txt at this point.
        EXPECT_EQ(answer(request(ZEM_DISK_USAGE, link)).total_size, 6u);
    }
    // Storing through in_abs overwrites the target, which becomes "written through", 15 bytes.
    EXPECT_EQ(answer(request(ZEM_STORE, "in_abs", 0, "written through")).action, ZEM_ACK);
    EXPECT_EQ(read_file(netdir / "inside/file.txt"), "written through");
    EXPECT_EQ(answer(request(ZEM_STORE, "in_dir/new/deeper.txt", 0, "made")).action, ZEM_ACK);
    EXPECT_EQ(read_file(netdir / "inside/new/deeper.txt"), "made");

    // A tree measured through a link inside counts its files; links out of
    // it count nothing.
    EXPECT_EQ(answer(request(ZEM_DISK_USAGE, "in_dir", ZEM_FLAG_DIRECTORY)).total_size, 15u + 4u);
    // An empty path with ZEM_FLAG_DIRECTORY measures the whole served directory. Expected 49: the
    // 19 bytes under inside/, plus 15 each for in_rel and in_abs, which resolve to
    // inside/file.txt. out, out_file and up_file add nothing, and the total leaves no room for
    // in_dir.
    const Message whole = answer(request(ZEM_DISK_USAGE, "", ZEM_FLAG_DIRECTORY));
    EXPECT_EQ(whole.total_size, 15u + 4u + 2 * 15u) << "in_rel and in_abs count their target, links out nothing";

    host.clear_sent();
    send_request(request(ZEM_RETRIEVE, "in_dir", ZEM_FLAG_DIRECTORY));
    std::string stream;
    for (const Message &chunk : messages(kData)) stream.append(chunk.data.begin(), chunk.data.end());
    EXPECT_NE(stream.find("written through"), std::string::npos);

    EXPECT_EQ(answer(request(ZEM_REMOVE, "in_dir/new", ZEM_FLAG_DIRECTORY)).action, ZEM_ACK);
    EXPECT_FALSE(fs::exists(netdir / "inside/new"));
    // Removing a tree reached through in_dir removes only the subtree named, leaving the link in
    // place.
    EXPECT_TRUE(fs::is_symlink(netdir / "in_dir"));
}

TEST_F(Confinement, TreeRetrieveArchivesLinksAsLinks)
{
    start_service();
    host.clear_sent();
    send_request(request(ZEM_RETRIEVE, "", ZEM_FLAG_DIRECTORY));
    std::string stream;
    for (const Message &chunk : messages(kData)) stream.append(chunk.data.begin(), chunk.data.end());
    ASSERT_FALSE(stream.empty());
    // "secret" alone would also match link targets that name secret.txt; with the NUL after it,
    // the search only finds the file's content followed by tar padding.
    EXPECT_EQ(stream.find(std::string("secret\0", 7)), std::string::npos);
    EXPECT_EQ(stream.find("outside tree"), std::string::npos);
    write_file(root / "got.tar", stream);
    std::string listing;
    ASSERT_EQ(test_support::run_shell("tar -tvf " + test_support::shell_quote((root / "got.tar").string()), &listing), 0);
    // tar -tv lists a link as "name -> target", so this shows out was archived as a link to the
    // outside directory and not walked.
    EXPECT_NE(listing.find("out -> " + outside.string()), std::string::npos) << listing;
}

TEST_F(Confinement, LinkPlantedByATreeStoreLeadsNowhere)
{
    start_service();
    // The requester stores a tree that carries a link to the outside, then
    // tries to read, write and remove through it.
    const fs::path work = root / "work";
    fs::create_directories(work);
    // The tree is built outside netdir and archived with tar, so the link arrives only through the
    // service's own tree store.
    fs::create_symlink(outside, work / "etc");
    ASSERT_EQ(test_support::run_shell("tar -cf " + test_support::shell_quote((root / "planted.tar").string()) +
                                      " -C " + test_support::shell_quote(work.string()) + " etc"),
              0);
    const std::string tar = read_file(root / "planted.tar");
    store_file(7, "planted", tar, ZEM_FLAG_DIRECTORY);
    // The store itself succeeds and unpacks the link; the checks below are about what the link is
    // then good for.
    ASSERT_TRUE(fs::is_symlink(netdir / "planted/etc"));

    std::string data;
    EXPECT_EQ(answer(request(ZEM_RETRIEVE, "planted/etc/secret.txt"), &data).offset, -51986);
    EXPECT_EQ(answer(request(ZEM_STORE, "planted/etc/secret.txt", 0, "evil")).action, -51986);
    EXPECT_EQ(answer(request(ZEM_REMOVE, "planted/etc/secret.txt")).action, -51986);
    // Only the first 512-byte block of the archive goes as the tree store's data, matching the
    // buffer size set in SetUp.
    EXPECT_EQ(answer(request(ZEM_STORE, "planted/etc", ZEM_FLAG_DIRECTORY, tar.substr(0, 512))).action, -51986);
    // The retrieve above was the only request given a data string, and nothing may have reached
    // it.
    EXPECT_EQ(data, "");
}

TEST_F(Confinement, FollowingLinksOutIsAnAdministratorsChoice)
{
    // Set before start_service, so the service sees it when it is initialised.
    host.set_attrib("zem_follow_symlinks", "true");
    start_service();
    std::string data;
    host.clear_sent();
    send_request(request(ZEM_RETRIEVE, "out_file"));
    for (const Message &chunk : messages(kData)) data.append(chunk.data.begin(), chunk.data.end());
    EXPECT_EQ(data, "secret");
    // 6 is the length of "secret".
    EXPECT_EQ(answer(request(ZEM_DISK_USAGE, "out/secret.txt")).total_size, 6u);
}

TEST_F(Confinement, TheServedDirectoryItselfCannotBeRemoved)
{
    start_service();
    write_file(netdir / "keep.txt", "keep");
    // Each spelling names the served directory itself, so all five are refused with and without
    // ZEM_FLAG_DIRECTORY: 10 requests in all, matching the report count below.
    for (const char *path : {"", ".", "/", "\\", "././/"}) {
        for (int32_t flags : {0, ZEM_FLAG_DIRECTORY}) {
            SCOPED_TRACE(std::string("\"") + path + "\" flags " + std::to_string(flags));
            const Message reply = answer(request(ZEM_REMOVE, path, flags));
            EXPECT_EQ(reply.action, -51968);
            EXPECT_EQ(reply.final, 1);
        }
    }
    EXPECT_EQ(host.reports_with(-51968).size(), 10u);
    // The report names the served directory as a path on disk, not the spelling the request used.
    EXPECT_EQ(host.reports_with(-51968)[0].str_arg(0), netdir.string());
    EXPECT_EQ(read_file(netdir / "keep.txt"), "keep");
    // No refused remove leaves an entry in the service's table.
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(Confinement, HostPathsAreRefusedUnlessAllowed)
{
    start_service();
    const std::string local = (root / "local.txt").string();
    write_file(local, "host file");
    // ZEM_PREPARE is refused without any reply, so it gets its own kind.
    enum Answer { store_ack, remove_ack, status, none };
    const std::vector<std::pair<Request, Answer>> cases = {
        {request(ZEM_STORE, local, ZEM_FLAG_LOCAL_PATH, "evil"), store_ack},
        {request(ZEM_REMOVE, local, ZEM_FLAG_LOCAL_PATH), remove_ack},
        {request(ZEM_RETRIEVE, local, ZEM_FLAG_LOCAL_PATH), status},
        {request(ZEM_DISK_USAGE, local, ZEM_FLAG_LOCAL_PATH), status},
        {request(ZEM_PREPARE, local, ZEM_FLAG_LOCAL_PATH), none},
    };
    for (const auto &[record, kind] : cases) {
        SCOPED_TRACE(record.action);
        host.clear_sent();
        send_request(record);
        EXPECT_TRUE(messages(kData).empty());
        const auto replies = messages(kReplies);
        if (kind == none) {
            EXPECT_TRUE(replies.empty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        if (kind == status) {
            EXPECT_EQ(replies[0].action, ZEM_FAILED);
            EXPECT_EQ(replies[0].offset, -51984);
        } else {
            EXPECT_EQ(replies[0].action, -51984);
            EXPECT_EQ(replies[0].final, kind == remove_ack ? 1 : 0);
        }
    }
    const auto reports = host.reports_with(-51984);
    // Five reports, one per case, so ZEM_PREPARE is reported although nothing answers it.
    ASSERT_EQ(reports.size(), cases.size());
    EXPECT_EQ(reports[0].str_arg(0), local);
    EXPECT_EQ(read_file(local), "host file");
    EXPECT_EQ(table_size(), 0u);

    // The administrator allows them: they work as they always did.
    host.set_attrib("zem_allow_local_paths", "on");
    EXPECT_EQ(answer(request(ZEM_STORE, local, ZEM_FLAG_LOCAL_PATH, "allowed")).action, ZEM_ACK);
    EXPECT_EQ(read_file(local), "allowed");
    // 7 is the length of "allowed".
    EXPECT_EQ(answer(request(ZEM_DISK_USAGE, local, ZEM_FLAG_LOCAL_PATH)).total_size, 7u);
    EXPECT_EQ(answer(request(ZEM_REMOVE, local, ZEM_FLAG_LOCAL_PATH)).action, ZEM_ACK);
    EXPECT_FALSE(fs::exists(local));
}

TEST_F(Confinement, FifosAndDevicesAreRefusedWithoutWaiting)
{
    start_service();
    const fs::path fifo = netdir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    write_file(netdir / "tree/plain.txt", "plain");
    // The FIFO inside tree is for the tree retrieve further down.
    ASSERT_EQ(::mkfifo((netdir / "tree/pipe").c_str(), 0644), 0);

    // Three single-item actions on the FIFO give -51987. Asking for a tree gives ENOTDIR, since a
    // FIFO is not a directory.
    const std::vector<std::pair<Request, int>> refused = {
        {request(ZEM_RETRIEVE, "fifo"), -51987},
        {request(ZEM_RETRIEVE, "fifo.gzl", ZEM_FLAG_GZL), -51987},
        {request(ZEM_DISK_USAGE, "fifo"), -51987},
        {request(ZEM_RETRIEVE, "fifo", ZEM_FLAG_DIRECTORY), ENOTDIR},
    };
    for (const auto &[record, cause] : refused) {
        SCOPED_TRACE(record.flags);
        // Each request goes through the watchdog, so an open that blocks on the FIFO fails the
        // test instead of hanging it.
        const Message reply = answer_without_waiting(record, fifo);
        EXPECT_EQ(reply.action, ZEM_FAILED);
        EXPECT_EQ(reply.offset, cause);
    }
    const Message stored = answer_without_waiting(request(ZEM_STORE, "fifo", 0, "data"), fifo);
    EXPECT_EQ(stored.action, -51987);
    EXPECT_EQ(stored.final, 0);
    // The three -51987 cases above plus the store make 4; the ENOTDIR retrieve is not counted
    // here.
    EXPECT_EQ(host.reports_with(-51987).size(), 4u);
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A tree with a FIFO inside is streamed without it.
    std::string stream;
    host.clear_sent();
    send_request(request(ZEM_RETRIEVE, "tree", ZEM_FLAG_DIRECTORY));
    for (const Message &chunk : messages(kData)) stream.append(chunk.data.begin(), chunk.data.end());
    EXPECT_NE(stream.find("plain.txt"), std::string::npos);
    // Neither an entry nor the name "pipe" appears anywhere in the stream.
    EXPECT_EQ(stream.find("pipe"), std::string::npos);

    // A device node, where the system lets the test make one.
    const fs::path device = netdir / "null";
    // mknod of a character device usually needs privilege; expectations already recorded still
    // count when the rest is skipped.
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "no device nodes here";
    const Message reply = answer(request(ZEM_RETRIEVE, "null"));
    EXPECT_EQ(reply.action, ZEM_FAILED);
    EXPECT_EQ(reply.offset, -51987);
    EXPECT_EQ(answer(request(ZEM_STORE, "null", 0, "data")).action, -51987);
}

TEST_F(Confinement, FileAndTreeGivenToTheOtherKindOfRetrieve)
{
    start_service();
    write_file(netdir / "dir/f.txt", "f");
    Message reply = answer(request(ZEM_RETRIEVE, "dir"));
    EXPECT_EQ(reply.action, ZEM_FAILED);
    // A plain retrieve of a directory reports EISDIR in offset, and a tree retrieve of a plain
    // file reports ENOTDIR.
    EXPECT_EQ(reply.offset, EISDIR);
    reply = answer(request(ZEM_RETRIEVE, "dir/f.txt", ZEM_FLAG_DIRECTORY));
    EXPECT_EQ(reply.action, ZEM_FAILED);
    EXPECT_EQ(reply.offset, ENOTDIR);
}

} // namespace
} // namespace zem::test
