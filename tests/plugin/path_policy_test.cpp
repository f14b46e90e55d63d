// Secure directories and the mapping of network paths.
#include <cstdlib>

#include "frame/secure_paths.h"
#include "plugin_fixture.h"

namespace zem::test {
namespace {

class PathPolicy : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // TMPDIR is saved, then pointed into the scratch root, so the service's idea of the host
        // temporary directory lies inside the test's own tree.
        saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        tmp = root / "tmp";
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // qk_dat_dir is moved from ZEM_CONF_DIR to a scratch copy, so settings written by a test
        // never touch the shared configuration; zem_msg_res is copied along so the service can
        // still find it there.
        dat = root / "dat";
        fs::create_directories(dat);
        fs::copy_file(fs::path(ZEM_CONF_DIR) / "zem_msg_res", dat / "zem_msg_res");
        host.set_attrib("qk_dat_dir", dat.string());
    }
    void TearDown() override
    {
        // TMPDIR is restored only after the service has been stopped and terminated, so its
        // shutdown still sees the test value.
        PluginTest::TearDown();
        if (saved_tmpdir.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    }
    void settings(const std::string &secure_directories)
    {
        // The list is written as given; tests separate entries with ';'.
        write_file(dat / "zem_settings.ini", "[zem]\nSecureDirectories=" + secure_directories + "\n");
    }
    int init_secure()
    {
        host.set_secure_mode(true);
        // Set before init, so TearDown terms the service even when init fails, as in the -1 case
        // below.
        initialised = true;
        return descriptor->init();
    }

    std::string saved_tmpdir;
    fs::path tmp, dat;
};

TEST_F(PathPolicy, SecureInitAcceptsNetdirInsideTheListOnly)
{
    // netdir is root/net, so a list holding root covers it.
    settings(root.string());
    EXPECT_EQ(init_secure(), 0) << "netdir lies inside a secure directory";
    // Termed by hand so that a second init with different settings can follow in the same test.
    descriptor->term();

    settings("/elsewhere");
    EXPECT_EQ(init_secure(), -1);
    const auto refused = host.reports_with(-51970);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].str_arg(0), netdir.string());
}

TEST_F(PathPolicy, SecureListCases)
{
    // "/srv/" plus 400 characters makes a 405-character entry.
    const std::string long_dir = "/srv/" + std::string(400, 'l');
    settings("/data;/trail/;" + long_dir);
    host.set_attrib("temp_dir", "/work/t");
    host.set_attrib("netdir_path", "/data/net");
    ASSERT_EQ(init_secure(), 0);

    // Expected results: "/data" itself is refused while "/data/" and anything beneath are allowed;
    // matching is case-sensitive and needs a separator after the entry, so "/dataX" fails; ".."
    // anywhere in a name refuses, even "a..b". The "/trail/" entry keeps its trailing slash, so
    // "/trail/x" fails and "/trail//x" passes.
    const std::vector<std::pair<std::string, int>> cases = {
        {"/data/x.txt", 1},          {"/data", 0},           {"/data/", 1},
        {"/Data/x.txt", 0},          {"/dataX/x.txt", 0},    {"/data/a..b", 0},
        {"/data/../etc/passwd", 0},  {"/trail/x", 0},        {"/trail//x", 1},
        {tmp.string() + "/f", 1},
#ifndef ZEM_LEGACY_BUILD
        {"/work/t/f", 1},
#else
        {"/work/t/f", 0},
#endif
              {long_dir + "/f", 1},
        {"/elsewhere/f", 0},
    };
    for (const auto &[path, allowed] : cases) EXPECT_EQ(is_secure_path(path.c_str()), allowed) << path;
}

TEST_F(PathPolicy, ListIsTheTemporaryDirectoryAloneWithoutSettings)
{
    host.set_attrib("netdir_path", (tmp / "n").string());
    host.set_attrib("temp_dir", "");
    ASSERT_EQ(init_secure(), 0);
    // With no settings file and an empty temp_dir, the list is the TMPDIR value set in SetUp and
    // nothing else.
    EXPECT_STREQ(secure_directories(), tmp.c_str());
}

#ifndef ZEM_LEGACY_BUILD
TEST_F(PathPolicy, TempDirAttributeJoinsTheList)
{
    settings("/data");
    host.set_attrib("netdir_path", "/data/n");
    host.set_attrib("temp_dir", "/scratch");
    ASSERT_EQ(init_secure(), 0);
    // The expected order is TMPDIR first, then the temp_dir attribute, then the settings file.
    EXPECT_EQ(std::string(secure_directories()), tmp.string() + ";/scratch;/data");
}
#else
TEST_F(PathPolicy, OlderBuildIgnoresTheTempDirAttribute)
{
    settings("/data");
    host.set_attrib("netdir_path", "/data/n");
    host.set_attrib("temp_dir", "/scratch");
    ASSERT_EQ(init_secure(), 0);
    EXPECT_EQ(std::string(secure_directories()), tmp.string() + ";/data");
}
#endif

TEST_F(PathPolicy, SecureModeRefusesLocalRequestsOutsideTheList)
{
    // Secure mode alone serves host paths inside its list: no second setting.
    settings(root.string());
    host.set_secure_mode(true);
    start_service();
    Request store;
    store.request_id = 5;
    store.action = ZEM_STORE;
    store.flags = ZEM_FLAG_LOCAL_PATH;
    store.source = "/etc/zem-outside.txt"; // judged by the source: destination is empty
    store.final = 1;
    store.data = {'x'};
    send_request(store);
    // take also clears the host's sent messages, so the next check starts empty.
    const auto refusals = take(kReplies);
    ASSERT_EQ(refusals.size(), 1u) << "refused with an answer, not dropped";
    EXPECT_EQ(refusals[0].action, -51970);
    // A refused store answers with final 0, like the store refusals in the confinement tests.
    EXPECT_EQ(refusals[0].final, 0);
    EXPECT_EQ(table_size(), 0u);
    EXPECT_FALSE(fs::exists("/etc/zem-outside.txt"));
    ASSERT_EQ(host.reports_with(-51970).size(), 1u);
    EXPECT_EQ(host.reports_with(-51970)[0].str_arg(0), "/etc/zem-outside.txt");

    // Inside the list a local store goes through, unmapped.
    store.source = (root / "inside.txt").string();
    send_request(store);
    EXPECT_EQ(read_file(root / "inside.txt"), "x");

    // A network path is never checked, only mapped.
    store.request_id = 6;
    // Without ZEM_FLAG_LOCAL_PATH the leading slash of "/etc/mapped.txt" is read beneath netdir.
    store.flags = 0;
    store.source = "/etc/mapped.txt";
    send_request(store);
    EXPECT_EQ(read_file(netdir / "etc/mapped.txt"), "x");
}

TEST_F(PathPolicy, SecureModeConfinesHostPathsBeneathTheirSecureDirectory)
{
    const fs::path secure = root / "secure";
    settings(secure.string());
    write_file(secure / "inside.txt", "inside");
    write_file(root / "outside/secret.txt", "secret");
    fs::create_symlink(root / "outside", secure / "out");
    fs::create_symlink(secure / "inside.txt", secure / "in_abs");
    host.set_secure_mode(true);
    // Both secure mode and zem_allow_local_paths are on, so host paths are served, but only
    // beneath the listed directory.
    host.set_attrib("zem_allow_local_paths", "1");
    host.set_attrib("netdir_path", (secure / "net").string());
    start_service();

    Request store;
    store.request_id = 12;
    store.action = ZEM_STORE;
    store.flags = ZEM_FLAG_LOCAL_PATH;
    store.destination = (secure / "out/secret.txt").string();
    store.final = 1;
    store.data = {'!'};
    send_request(store);
    auto replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    // The store names a path through out, a link leaving the secure directory, and gets the same
    // -51986 as links out of the served directory.
    EXPECT_EQ(replies[0].action, -51986);
    EXPECT_EQ(read_file(root / "outside/secret.txt"), "secret");

    Request retrieve;
    retrieve.request_id = 13;
    retrieve.action = ZEM_RETRIEVE;
    retrieve.flags = ZEM_FLAG_LOCAL_PATH;
    retrieve.source = (secure / "in_abs").string();
    send_request(retrieve);
    const auto chunks = take(kData);
    // in_abs points inside the secure directory, so its 6 bytes arrive in one chunk.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(std::string(chunks[0].data.begin(), chunks[0].data.end()), "inside");

    Request remove;
    remove.request_id = 14;
    remove.action = ZEM_REMOVE;
    remove.flags = ZEM_FLAG_LOCAL_PATH | ZEM_FLAG_DIRECTORY;
    // With a trailing slash the path still names the secure directory itself, refused with the
    // same -51968 as removing the served directory.
    remove.source = secure.string() + "/";
    send_request(remove);
    replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, -51968);
    EXPECT_TRUE(fs::exists(secure / "inside.txt"));
}

TEST_F(PathPolicy, TempBaseMapsOntoTheFolderTheAdministratorNamed)
{
    const fs::path named = root / "scratch-base";
    fs::create_directories(named);
    host.set_attrib("zem_temp_base", named.string());
    start_service();
    Request store;
    store.request_id = 7;
    store.action = ZEM_STORE;
    store.flags = ZEM_FLAG_TEMP_BASE;
    // Backslashes and "." components are normalised, so this lands at named/win/style/name.txt.
    store.destination = "\\win\\style/./name.txt";
    store.final = 1;
    store.data = {'t'};
    send_request(store);
    EXPECT_EQ(read_file(named / "win/style/name.txt"), "t");
    // Nothing may land in TMPDIR, although it is the host's temporary directory.
    EXPECT_FALSE(fs::exists(tmp / "win"));
}

TEST_F(PathPolicy, TempBaseIsRefusedWhenNoFolderIsNamed)
{
    // The host's temporary directory is never a base: every action is
    // refused with the reason, and nothing there is read or written.
    write_file(tmp / "other.txt", "another program's");
    start_service();
    for (const int32_t action : {ZEM_STORE, ZEM_RETRIEVE, ZEM_REMOVE, ZEM_DISK_USAGE}) {
        SCOPED_TRACE(action);
        Request r;
        // Adding the action gives each of the four requests its own id.
        r.request_id = 20 + action;
        r.action = action;
        r.flags = ZEM_FLAG_TEMP_BASE;
        r.source = r.destination = "other.txt";
        r.final = 1;
        r.data = {'x'};
        send_request(r);
        const auto replies = take(kReplies);
        ASSERT_EQ(replies.size(), 1u);
        // Stores and removes carry the code in action, retrieves and disk usage in offset, so
        // either field may hold it.
        EXPECT_TRUE(replies[0].action == -51962 || replies[0].offset == -51962)
            << replies[0].action << " " << replies[0].offset;
        EXPECT_TRUE(take(kData).empty());
    }
    EXPECT_EQ(read_file(tmp / "other.txt"), "another program's");
    EXPECT_EQ(host.reports_with(-51962).size(), 4u);
}

TEST_F(PathPolicy, NetworkPathWithDotDotTouchesNothingAndFails)
{
    start_service();
    write_file(root / "secret.txt", "keep");
    Request store;
    store.request_id = 8;
    store.action = ZEM_STORE;
    // "../secret.txt" would leave netdir for root/secret.txt, which the checks below expect to
    // stay as it is.
    store.destination = "../secret.txt";
    store.final = 1;
    store.data = {'!'};
    send_request(store);
    auto replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_LT(replies[0].action, 0);
    EXPECT_EQ(read_file(root / "secret.txt"), "keep");

    Request retrieve;
    retrieve.request_id = 9;
    retrieve.action = ZEM_RETRIEVE;
    retrieve.source = "a/../../secret.txt";
    send_request(retrieve);
    replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action, ZEM_FAILED);
    EXPECT_TRUE(messages(kData).empty());

    Request remove = retrieve;
    remove.request_id = 10;
    remove.action = ZEM_REMOVE;
    send_request(remove);
    replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_LT(replies[0].action, 0);
    EXPECT_EQ(replies[0].final, 1);
    EXPECT_TRUE(fs::exists(root / "secret.txt"));

    Request du = retrieve;
    du.request_id = 11;
    du.action = ZEM_DISK_USAGE;
    send_request(du);
    replies = take(kReplies);
    ASSERT_EQ(replies.size(), 1u);
    // Disk usage answers ZEM_NOT_FOUND here, not ZEM_FAILED as the retrieve does.
    EXPECT_EQ(replies[0].action, ZEM_NOT_FOUND);

    EXPECT_EQ(table_size(), 0u);
    // One -51970 report for each of the four requests.
    EXPECT_EQ(host.reports_with(-51970).size(), 4u);
}

} // namespace
} // namespace zem::test
