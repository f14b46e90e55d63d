// Files retrieved by one command are put in place together: none appears
// under its name before the batch is flushed, and one that cannot be put in
// place stays whole in its partial file, named in the error.
#include "client/commit_batch.h"

#include "file_contents.h"
#include "scratch_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zem {
namespace {

using test_support::ScratchDir;
namespace fs = std::filesystem;

int partial_file(const std::string &path, const std::string &content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return fd;
}

TEST(CommitBatch, FilesAppearTogetherAndAFailureKeepsItsPartialFile) {
    ScratchDir dir;
    CommitBatch batch;
    for (const char *name : {"a", "b"}) {
        const std::string partial = (dir / (std::string(".") + name + ".zem-partial")).string();
        batch.add(partial_file(partial, name), partial, (dir / name).string(), 1);
    }
    const std::string lost = (dir / ".c.zem-partial").string();
    batch.add(partial_file(lost, "c"), lost, (dir / "missing-folder" / "c").string(), 1);
    EXPECT_TRUE(batch.holds((dir / "a").string()));
    EXPECT_FALSE(fs::exists(dir / "a"));

    const Result flushed = batch.flush();
    EXPECT_FALSE(flushed);
    EXPECT_NE(flushed.message.find("the whole file is in"), std::string::npos) << flushed.message;
    EXPECT_NE(flushed.message.find(".c.zem-partial"), std::string::npos) << flushed.message;
    EXPECT_EQ(test_support::read_file(dir / "a"), "a");
    EXPECT_EQ(test_support::read_file(dir / "b"), "b");
    EXPECT_FALSE(fs::exists(dir / ".a.zem-partial"));
    EXPECT_EQ(test_support::read_file(lost), "c");
    EXPECT_FALSE(batch.holds((dir / "a").string()));
    EXPECT_TRUE(batch.flush()) << "an empty batch has nothing to fail";
}

// The files of a batch are synced several at a time; a sync that fails
// (a pipe cannot be synced) is charged to its own file, whichever order the
// syncs finish in.
TEST(CommitBatch, ASyncThatFailsNamesItsOwnFileAmongMany) {
    ScratchDir dir;
    CommitBatch batch;
    int unsyncable[2];
    ASSERT_EQ(::pipe(unsyncable), 0);
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::string partial = (dir / ("." + name + ".zem-partial")).string();
        if (i == 13) {
            test_support::write_file(partial, name);
            batch.add(unsyncable[1], partial, (dir / name).string(), 1);
        } else {
            batch.add(partial_file(partial, name), partial, (dir / name).string(), 1);
        }
    }
    const Result flushed = batch.flush();
    ::close(unsyncable[0]);
    EXPECT_FALSE(flushed);
    EXPECT_NE(flushed.message.find("cannot write"), std::string::npos) << flushed.message;
    EXPECT_NE(flushed.message.find(".f13.zem-partial"), std::string::npos) << flushed.message;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i);
        if (i == 13) {
            EXPECT_FALSE(fs::exists(dir / name));
            EXPECT_EQ(test_support::read_file(dir / ("." + name + ".zem-partial")), name);
        } else {
            EXPECT_EQ(test_support::read_file(dir / name), name) << name;
            EXPECT_EQ(flushed.message.find("." + name + ".zem"), std::string::npos) << flushed.message;
        }
    }
}

} // namespace
} // namespace zem
