// Resolution beneath a base directory: links that stay inside work, every
// way out fails with EXDEV, and nothing outside is read, made or removed.
// Each case runs with the kernel's openat2 and with the component walk.
#include "corvel.h"

#include "scratch_dir.h"
#include "file_contents.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zem::test_support::read_file;
using zem::test_support::ScratchDir;
using zem::test_support::write_file;

// The parameter true uses the kernel's openat2 and false forces the component walk.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // A value of 1 disables openat2. The settings made here are undone in TearDown.
        corvel_disable_openat2(GetParam() ? 0 : 1);
        // The root is canonical so that absolute links built from it name the base by the same
        // path the resolver sees. Otherwise "abs" would fail as "via_alias" does without a base
        // path.
        root = fs::canonical(scratch.path());
        base = root / "base";
        write_file(base / "dir/file.txt", "inside");
        write_file(root / "outside/secret.txt", "secret");
        // "rel", "abs", "dirlink" and "updown" stay inside the base. "out_rel", "out_abs",
        // "outdir", "dotdot" and "magic" (through /proc/self/root) leave it. "loop" points to
        // itself.
        fs::create_symlink("dir/file.txt", base / "rel");
        fs::create_symlink(base / "dir/file.txt", base / "abs");
        fs::create_symlink("dir", base / "dirlink");
        fs::create_symlink("dir/../dir/file.txt", base / "updown");
        fs::create_symlink("../outside/secret.txt", base / "out_rel");
        fs::create_symlink(root / "outside/secret.txt", base / "out_abs");
        fs::create_symlink(root / "outside", base / "outdir");
        fs::create_symlink("..", base / "dotdot");
        fs::create_symlink("loop", base / "loop");
        fs::create_symlink("/proc/self/root" + (root / "outside/secret.txt").string(), base / "magic");
        // These dangling links serve the create tests, one with a target inside the base and one
        // with a target outside it.
        fs::create_symlink("dir/created.txt", base / "dangle_in");
        fs::create_symlink(root / "outside/created.txt", base / "dangle_out");
        // Every call in these tests resolves against this O_PATH descriptor of the base.
        base_fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(base_fd, 0);
    }
    void TearDown() override
    {
        ::close(base_fd);
        // This clears any faults a test armed, so they cannot reach the next test.
        corvel_clear_faults();
    }

    // The file's content when it opens, else "errno N".
    std::string open_and_read(const std::string &path, int options = 0, const char *base_path = nullptr)
    {
        const int fd = os_open_beneath(base_fd, base_path, path.c_str(), O_RDONLY | O_NONBLOCK, 0, options);
        if (fd < 0) return "errno " + std::to_string(errno);
        // A single read of at most 64 bytes is enough for the short contents, and a failed or
        // empty read gives an empty string.
        std::string content(64, '\0');
        const ssize_t n = ::read(fd, content.data(), content.size());
        ::close(fd);
        content.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return content;
    }
    static std::string fails(int error) { return "errno " + std::to_string(error); }

    ScratchDir scratch;
    fs::path root, base;
    int base_fd = -1;
};

TEST_P(Beneath, OpensInsideAndRefusesEveryWayOut)
{
    struct Case {
        std::string path;
        std::string expected;
    };
    // A leading '/' is taken from the base, and "//" and "." collapse. A ".." that stays inside
    // works. Errors keep their own errno: ELOOP for the loop, ENOENT for a missing name, and
    // ENOTDIR for a path through a file.
    const std::vector<Case> cases = {
        {"dir/file.txt", "inside"},
        {"/dir//./file.txt", "inside"},
        {"rel", "inside"},
        {"abs", "inside"},
        {"dirlink/file.txt", "inside"},
        {"updown", "inside"},
        {"dir/../dir/file.txt", "inside"},
        {"out_rel", fails(EXDEV)},
        {"out_abs", fails(EXDEV)},
        {"outdir/secret.txt", fails(EXDEV)},
        {"dotdot/outside/secret.txt", fails(EXDEV)},
        {"../outside/secret.txt", fails(EXDEV)},
        {"dir/../../outside/secret.txt", fails(EXDEV)},
        {"magic", fails(EXDEV)},
        {"loop", fails(ELOOP)},
        {"missing", fails(ENOENT)},
        {"dir/file.txt/x", fails(ENOTDIR)},
    };
    for (const Case &c : cases) EXPECT_EQ(open_and_read(c.path), c.expected) << c.path;
}

// With OS_BENEATH_FOLLOW_OUT, each of these paths leaves the base through a link and still opens.
TEST_P(Beneath, FollowOutAndTheBaseByTheCallersPath)
{
    EXPECT_EQ(open_and_read("out_rel", OS_BENEATH_FOLLOW_OUT), "secret");
    EXPECT_EQ(open_and_read("outdir/secret.txt", OS_BENEATH_FOLLOW_OUT), "secret");
    EXPECT_EQ(open_and_read("dotdot/outside/secret.txt", OS_BENEATH_FOLLOW_OUT), "secret");

    // An absolute link that names the base through another path to it is
    // inside when the caller gives that path.
    fs::create_symlink(base, root / "alias");
    // "alias" is a link to the base, so the target of "via_alias" reaches the base only through
    // it.
    fs::create_symlink(root / "alias/dir/file.txt", base / "via_alias");
    // Without a base path the target counts as outside. Given "alias", with or without a trailing
    // '/', it counts as inside.
    EXPECT_EQ(open_and_read("via_alias"), fails(EXDEV));
    EXPECT_EQ(open_and_read("via_alias", 0, (root / "alias").c_str()), "inside");
    EXPECT_EQ(open_and_read("via_alias", 0, (root / "alias/").c_str()), "inside");
}

TEST_P(Beneath, CreatesOnlyInside)
{
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK;
    // OS_BENEATH_MAKE_PARENTS creates both "new" and "new/deeper" before the file.
    int fd = os_open_beneath(base_fd, nullptr, "new/deeper/made.txt", flags, 0644, OS_BENEATH_MAKE_PARENTS);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::is_regular_file(base / "new/deeper/made.txt"));

    // Without that option a missing parent gives ENOENT and nothing is created.
    EXPECT_EQ(os_open_beneath(base_fd, nullptr, "missing/made.txt", flags, 0644, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    // Creating through a dangling link whose target is inside makes that target.
    fd = os_open_beneath(base_fd, nullptr, "dangle_in", flags, 0644, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::is_regular_file(base / "dir/created.txt"));

    for (const char *path : {"dangle_out", "outdir/made.txt", "outdir/sub/made.txt", "dotdot/outside/made.txt"}) {
        // Outside the base, creation gives EXDEV even with OS_BENEATH_MAKE_PARENTS. The listing
        // below then shows that no file or directory was made outside.
        EXPECT_EQ(os_open_beneath(base_fd, nullptr, path, flags, 0644, OS_BENEATH_MAKE_PARENTS), -1) << path;
        EXPECT_EQ(errno, EXDEV) << path;
    }
    std::vector<std::string> outside;
    for (const auto &entry : fs::recursive_directory_iterator(root / "outside"))
        outside.push_back(entry.path().filename().string());
    EXPECT_EQ(outside, std::vector<std::string>{"secret.txt"});
}

// The call returns the directory that holds the last component and writes that component into
// name. The directory is checked by comparing inodes.
TEST_P(Beneath, ResolvesToTheHoldingDirectoryAndName)
{
    char name[256];
    struct Case {
        std::string path;
        int options;
        std::string directory; // below base
        std::string name;
    };
    // With following, "rel" resolves to dir and "file.txt". OS_BENEATH_NOFOLLOW_LAST keeps the
    // link itself. A last component that does not exist yet is accepted. An empty path and
    // "dir/.." both give the base with ".".
    const std::vector<Case> cases = {
        {"rel", 0, "dir", "file.txt"},
        {"rel", OS_BENEATH_NOFOLLOW_LAST, "", "rel"},
        {"dir/not-yet", 0, "dir", "not-yet"},
        {"", 0, "", "."},
        {"dirlink", 0, "", "dir"},
        {"dotdot", OS_BENEATH_NOFOLLOW_LAST, "", "dotdot"},
        {"dir/..", 0, "", "."},
    };
    for (const Case &c : cases) {
        const int dir = os_resolve_beneath(base_fd, nullptr, c.path.c_str(), c.options, name, sizeof name);
        ASSERT_GE(dir, 0) << c.path;
        struct stat got, want;
        ASSERT_EQ(::fstat(dir, &got), 0);
        ASSERT_EQ(::stat((base / c.directory).c_str(), &want), 0);
        EXPECT_EQ(got.st_ino, want.st_ino) << c.path;
        EXPECT_EQ(std::string(name), c.name) << c.path;
        ::close(dir);
    }
    EXPECT_EQ(os_resolve_beneath(base_fd, nullptr, "outdir/secret.txt", 0, name, sizeof name), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(os_resolve_beneath(base_fd, nullptr, "out_abs", 0, name, sizeof name), -1);
    EXPECT_EQ(errno, EXDEV);
    // A 4-byte buffer cannot hold "file.txt", which needs 9 bytes with its NUL, so the call fails
    // with ENAMETOOLONG.
    EXPECT_EQ(os_resolve_beneath(base_fd, nullptr, "dir/file.txt", 0, name, 4), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_P(Beneath, MakesParentsWithMkdiratAndReportsArmedFailures)
{
    char name[256];
    // Parents "a" and "a/b" are made, but the last component is not.
    int dir = os_resolve_beneath(base_fd, nullptr, "a/b/c.txt", OS_BENEATH_MAKE_PARENTS, name, sizeof name);
    ASSERT_GE(dir, 0);
    ::close(dir);
    EXPECT_TRUE(fs::is_directory(base / "a/b"));
    EXPECT_FALSE(fs::exists(base / "a/b/c.txt"));

    // With a make-path failure armed as EACCES, the call fails with that errno and leaves no "x"
    // behind.
    corvel_fail_make_path(1, EACCES);
    EXPECT_EQ(os_resolve_beneath(base_fd, nullptr, "x/y.txt", OS_BENEATH_MAKE_PARENTS, name, sizeof name), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(fs::exists(base / "x"));
}

TEST_P(Beneath, TreeRemovalAtAConfinedParentRemovesTheLinkNotItsTarget)
{
    char name[256];
    // Without following, the result is the base and the name "outdir", so only the link is
    // removed.
    const int dir = os_resolve_beneath(base_fd, nullptr, "outdir", OS_BENEATH_NOFOLLOW_LAST, name, sizeof name);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(os_remove_tree_at(dir, name), OS_STATUS_SUCCESS);
    // A second removal finds nothing, while "." and a name with a '/' are refused as I/O errors.
    EXPECT_EQ(os_remove_tree_at(dir, name), OS_STATUS_NOT_FOUND);
    EXPECT_EQ(os_remove_tree_at(dir, "."), OS_STATUS_IO_ERROR);
    EXPECT_EQ(os_remove_tree_at(dir, "a/b"), OS_STATUS_IO_ERROR);
    // "dir" is a real directory here, so its whole tree is removed. The outside file stays, as the
    // check below shows.
    EXPECT_EQ(os_remove_tree_at(dir, "dir"), OS_STATUS_SUCCESS);
    ::close(dir);
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "outdir")));
    EXPECT_FALSE(fs::exists(base / "dir"));
    EXPECT_EQ(read_file(root / "outside/secret.txt"), "secret");
}

// The two runs are named Openat2 and ComponentWalk.
INSTANTIATE_TEST_SUITE_P(Corvel, Beneath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? std::string("Openat2") : std::string("ComponentWalk");
                         });

} // namespace
