// The end-to-end digest through the real host and the real zem: a byte
// changed on the way fails the transfer with its own status and replaces
// nothing; a host that does not know the check still serves, unchecked.
#include "integration_support.h"
#include "tamper_proxy.h"

#include <gtest/gtest.h>

namespace zem::integration {
namespace {

// The exit status zem is expected to give when the bytes of a transfer and the digest disagree;
// every tampered case below checks for it.
constexpr int kIntegrityStatus = 12;
// The channel the proxy changes in put tests, where the file's bytes travel from zem to the host.
const std::string kRequestChannel = "ZemBrQkService";
// The channel the proxy changes in get tests, where the file's bytes travel from the host to zem.
const std::string kDataChannel = "ZemQkBrService";

// Each test gets a fresh scratch deployment over TCP, since the proxy sits in front of the host's
// TCP port.
class Integrity : public ::testing::Test {
protected:
    void SetUp() override {
        HostSettings settings;
        // A fixed 64 KiB buffer rather than zem-host's default, so a 1 MiB file spans 16 such
        // buffers.
        settings.buffer_size = 64 * 1024;
        deployment_ = std::make_unique<Deployment>(Transport::tcp, settings);
        ASSERT_TRUE(deployment_->ready());
        // net() is the host's base directory, so files written there are what zem get sees and
        // where zem put lands.
        fs::create_directories(net());
        fs::create_directories(local());
    }
    Deployment &d() { return *deployment_; }
    fs::path net() { return d().net(); }
    fs::path local() { return d() / "local"; }
    // zem through the proxy.
    ZemRun zem_via(const TamperProxy &proxy, const std::vector<std::string> &more) {
        // Not d().zem(), which would point zem straight at the host; the proxy's URL puts it in
        // between, with the same 15-second timeout.
        return run_zem(join({"--url", proxy.url(), "--timeout", "15"}, more));
    }

    std::unique_ptr<Deployment> deployment_;
};

TEST_F(Integrity, FlippedByteOfAGetFailsAndReplacesNothing) {
    write_pattern_file(net() / "big.bin", 1 << 20, 3);
    // Both algorithms must catch the flip; each pass rewrites the old copy and builds a new proxy,
    // so neither pass sees the other's state.
    for (const char *digest : {"xxh3", "sha256"}) {
        SCOPED_TRACE(digest);
        write_file(local() / "big.bin", "the old copy");
        TamperProxy proxy(d().host().port(), TamperProxy::Mode::flip, kDataChannel);
        const ZemRun run =
            zem_via(proxy, {"--json", "--digest", digest, "get", "big.bin", (local() / "big.bin").string()});
        EXPECT_TRUE(proxy.tampered());
        EXPECT_EQ(run.status, kIntegrityStatus) << run.err;
        EXPECT_NE(run.err.find("do not match the host's digest; nothing was replaced"), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("\"result\":\"integrity\""), std::string::npos) << run.out;
        // The old contents survive: the failed get did not overwrite the destination.
        EXPECT_EQ(read_file(local() / "big.bin"), "the old copy");
        // Its bytes are wrong: no partial file is kept to be resumed.
        EXPECT_EQ(list_dir(local()), std::vector<std::string>{"big.bin"});
    }
}

// The control case for the test above: the proxy and file are the same, and only --digest none
// differs.
TEST_F(Integrity, WithoutTheCheckTheSameFlipGoesUnnoticed) {
    // The fault the digest catches is real: unchecked, the changed byte
    // lands in the file and zem reports success.
    write_pattern_file(net() / "big.bin", 1 << 20, 3);
    TamperProxy proxy(d().host().port(), TamperProxy::Mode::flip, kDataChannel);
    const ZemRun run =
        zem_via(proxy, {"--json", "--digest", "none", "get", "big.bin", (local() / "copy.bin").string()});
    EXPECT_TRUE(proxy.tampered());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"digest\":null"), std::string::npos) << run.out;
    // A non-empty result means the two files differ, so the flipped byte reached the copy.
    EXPECT_FALSE(compare_files(net() / "big.bin", local() / "copy.bin").empty());
}

TEST_F(Integrity, FlippedByteOfATreeGetFailsAndMakesNoTree) {
    // parent_path() of tree/a.bin creates net()/tree before the file is written.
    fs::create_directories((net() / "tree/a.bin").parent_path());
    write_pattern_file(net() / "tree/a.bin", 300000, 4);
    fs::create_directories(net() / "tree/sub");
    write_file(net() / "tree/sub/b.txt", "beta");
    TamperProxy proxy(d().host().port(), TamperProxy::Mode::flip, kDataChannel);
    const ZemRun run = zem_via(proxy, {"get", "-r", "tree", (local() / "tree").string()});
    EXPECT_TRUE(proxy.tampered());
    EXPECT_EQ(run.status, kIntegrityStatus) << run.err;
    // Nothing at all under local(): neither the tree nor any partial file.
    EXPECT_TRUE(list_dir(local()).empty()) << run.err;
}

TEST_F(Integrity, FlippedByteOfAPutFailsWithTheHostsAnswer) {
    write_pattern_file(local() / "up.bin", 1 << 20, 5);
    fs::create_directories((local() / "tree/c.bin").parent_path());
    write_pattern_file(local() / "tree/c.bin", 200000, 6);
    struct Case {
        std::vector<std::string> args;
        const char *remote;
        const char *answer;
    };
    // The wording shared by both single-file puts; the tree put expects its own wording, given in
    // the third case.
    const char *const whole_file = "the host did not store them";
    const Case cases[] = {
        {{"put", (local() / "up.bin").string(), "up.bin"}, "up.bin", whole_file},
        {{"--digest", "sha256", "put", (local() / "up.bin").string(), "up2.bin"}, "up2.bin", whole_file},
        {{"put", "-r", (local() / "tree").string(), "tree"}, "tree",
         "the host stopped the tree there (files it completed before are whole)"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remote);
        // The flip is made on the request channel, so it is the host that finds the mismatch and
        // reports it back to zem.
        TamperProxy proxy(d().host().port(), TamperProxy::Mode::flip, kRequestChannel);
        const ZemRun run = zem_via(proxy, c.args);
        EXPECT_TRUE(proxy.tampered());
        EXPECT_EQ(run.status, kIntegrityStatus) << run.err;
        EXPECT_NE(run.err.find(std::string(c.remote) + ": the bytes the host received do not match zem's digest; " +
                               c.answer),
                  std::string::npos)
            << run.err;
    }
    // Checked once after all three cases: the host's own log also records the mismatch.
    EXPECT_NE(d().host().output().find("do not match the digest the requester sent"), std::string::npos);
}

TEST_F(Integrity, FlippedByteLateInATreePutLeavesOnlyWholeFiles) {
    // The host puts a tree's files in place in batches while its chunks
    // still come; a byte changed several chunks in must stop the store
    // before the file it falls in is put in place.
    const fs::path tree = local() / "many";
    fs::create_directories(tree);
    // Two hundred files, f1000 to f1199, of 2000 bytes each, each written with its index as the
    // seed.
    for (int i = 0; i < 200; ++i) write_pattern_file(tree / ("f" + std::to_string(1000 + i)), 2000, i);
    TamperProxy proxy(d().host().port(), TamperProxy::Mode::flip, kRequestChannel, 5);
    const ZemRun run = zem_via(proxy, {"put", "-r", tree.string(), "many"});
    EXPECT_TRUE(proxy.tampered());
    EXPECT_EQ(run.status, kIntegrityStatus) << run.err;
    // What the host put in place before it stopped is whole; the file with
    // the changed byte is not there.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(net() / "many", ec)) {
        const std::string name = entry.path().filename().string();
        // Every name written is five characters, for example f1000, so any other length is a
        // leftover temporary.
        ASSERT_EQ(name.size(), 5u) << "a temporary was left: " << name;
        // Each file the host kept must equal its source byte for byte.
        EXPECT_EQ(compare_files(tree / name, entry.path()), "") << name;
    }
}

TEST_F(Integrity, UntouchedTransfersAreCheckedBothWays) {
    write_pattern_file(local() / "f.bin", 700000, 7);
    fs::create_directories((local() / "tree/x.bin").parent_path());
    write_pattern_file(local() / "tree/x.bin", 100000, 8);
    for (const char *digest : {"xxh3", "sha256"}) {
        SCOPED_TRACE(digest);
        // For example, with xxh3 this looks for "digest":"xxh3: in the JSON output, which is the
        // algorithm name followed by the value.
        const std::string prefix = std::string("\"digest\":\"") + digest + ":";
        ZemRun put = run_zem(d().zem({"--json", "--digest", digest, "put", (local() / "f.bin").string(), "f.bin"}));
        EXPECT_EQ(put.status, 0) << put.err;
        EXPECT_NE(put.out.find(prefix), std::string::npos) << put.out;
        ZemRun get = run_zem(d().zem({"--json", "--digest", digest, "get", "f.bin", (local() / "g.bin").string()}));
        EXPECT_EQ(get.status, 0) << get.err;
        EXPECT_NE(get.out.find(prefix), std::string::npos) << get.out;
        EXPECT_EQ(compare_files(local() / "f.bin", local() / "g.bin"), "");
    }
    // Standard input and output, and a tree, go the same way.
    ZemRun put = run_zem_with({}, local() / "f.bin", d().zem({"--json", "put", "-", "stdin.bin"}));
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_NE(put.out.find("\"digest\":\"xxh3:"), std::string::npos) << put.out;
    EXPECT_EQ(compare_files(local() / "f.bin", net() / "stdin.bin"), "");
    ZemRun tree = run_zem(d().zem({"--json", "put", "-r", (local() / "tree").string(), "t"}));
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_NE(tree.out.find("\"digest\":\"xxh3:"), std::string::npos) << tree.out;
}

TEST_F(Integrity, AHostThatIgnoresTheCheckStillServesUnchecked) {
    // The proxy takes the digest flags out of every record, as a host of
    // the original protocol ignores them: no digest comes back, and the
    // transfers succeed unchecked.
    write_pattern_file(local() / "f.bin", 300000, 9);
    // Strip mode needs no channel: it works on every record.
    TamperProxy proxy(d().host().port(), TamperProxy::Mode::strip);
    ZemRun put = zem_via(proxy, {"--json", "put", (local() / "f.bin").string(), "f.bin"});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_NE(put.out.find("\"digest\":null"), std::string::npos) << put.out;
    ZemRun get = zem_via(proxy, {"--json", "get", "f.bin", (local() / "g.bin").string()});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.out.find("\"digest\":null"), std::string::npos) << get.out;
    // Checked after both runs, so it covers the proxy having stripped the flags on at least one of
    // them.
    EXPECT_TRUE(proxy.tampered());
    EXPECT_EQ(compare_files(local() / "f.bin", local() / "g.bin"), "");
    EXPECT_EQ(compare_files(local() / "f.bin", net() / "f.bin"), "");
}

TEST_F(Integrity, ResumeChecksTheKeptPartFirst) {
    write_pattern_file(net() / "r.bin", 1 << 20, 10);
    // The full contents, read back once, are the reference for every case.
    const std::string whole = read_file(net() / "r.bin");
    // The name zem resumes from: a dot, the destination's file name, and .zem-partial.
    const fs::path partial = local() / ".r.bin.zem-partial";
    struct Case {
        const char *name;
        std::string kept;
        bool restarts;
    };
    std::string differs = whole.substr(0, 400000);
    // XOR with 0x20 changes byte 1000 of the kept part, so its digest no longer matches the host's
    // first 400000 bytes.
    differs[1000] ^= 0x20;
    const Case cases[] = {{"true part", whole.substr(0, 400000), false}, {"changed part", differs, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with only the partial file in place.
        fs::remove(local() / "r.bin");
        write_file(partial, c.kept);
        const ZemRun run = run_zem(d().zem({"--json", "get", "--resume", "r.bin", (local() / "r.bin").string()}));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("the kept part differs") != std::string::npos, c.restarts) << run.err;
        // Accepting the kept 400000 bytes moves 1048576 - 400000 = 648576; starting again moves
        // all 1048576.
        const std::string moved = c.restarts ? "\"bytes\":1048576," : "\"bytes\":648576,";
        EXPECT_NE(run.out.find(moved), std::string::npos) << run.out;
        EXPECT_EQ(read_file(local() / "r.bin"), whole);
        // On success the partial file is gone, whether it was used or thrown away.
        EXPECT_FALSE(fs::exists(partial));
    }
}

TEST_F(Integrity, ResumeOfSeveralFilesRestartsOnlyTheOneThatDiffers) {
    // Files retrieved together keep their own requests apart when one of
    // them starts again under a new id.
    std::vector<std::string> args = {"--json", "get", "--resume"};
    for (int i = 0; i < 4; ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        // Seeds 20 to 23 give each file its own contents.
        write_pattern_file(net() / name, 500000, 20 + static_cast<unsigned>(i));
        std::string kept = read_file(net() / name).substr(0, 100000);
        // Only m1.bin's kept part is changed, so only m1.bin should start again.
        if (i == 1) kept[5] ^= 0x01;
        write_file(local() / ("." + name + ".zem-partial"), kept);
        args.push_back(name);
    }
    // The trailing slash makes local() the directory all four files go into.
    args.push_back(local().string() + "/");
    const ZemRun run = run_zem(d().zem(args));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("m1.bin: the kept part differs from the host's file: starting again"), std::string::npos)
        << run.err;
    // All four end up whole, including the three that resumed from their kept parts.
    for (int i = 0; i < 4; ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        EXPECT_EQ(compare_files(net() / name, local() / name), "") << name;
    }
}

} // namespace
} // namespace zem::integration
