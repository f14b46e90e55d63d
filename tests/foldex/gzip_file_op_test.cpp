// gzip images made in steps: what gunzip reads back, how many steps they
// take, and how failures end them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foldex.h"
#include "foldex_test_support.h"

namespace {

using foldex_test::pattern;
using foldex_test::read_file;
using foldex_test::run_shell;
using foldex_test::ScratchDir;
using foldex_test::shell_quote;
using foldex_test::write_file;

// The buffer size passed to each step; the step counts of the cases below are in units of it.
constexpr int kStep = 8192;

// Steps the compression to its end; returns the number of calls and the
// last result.
struct StepCount {
    int calls = 0;
    int last = 0;
};

// A positive result asks for another step, 0 means done and a negative one is a failure code. The
// 100000-call cap ends a handle that never finishes.
StepCount compress(const std::string &source, const std::string &target, int level) {
    StepCount count;
    wgz_file_op op = wgzFileOpCreate(source.c_str(), target.c_str(), level);
    EXPECT_NE(op, 0u);
    do {
        count.last = wgzFileOpExecOnSingleBuffer(op, kStep);
        ++count.calls;
    } while (count.last > 0 && count.calls < 100000);
    wgzFileOpDestroy(op);
    return count;
}

std::string gunzip(const std::string &image) {
    std::string plain;
    // The image is decompressed by the system's gunzip reading it on stdin, and a nonzero exit
    // status fails the test.
    EXPECT_EQ(run_shell("gunzip -c < " + shell_quote(image), &plain), 0);
    return plain;
}

struct ImageCase {
    const char *name;
    size_t size;
    bool compressible;
    int level;
    int steps;
};

// Makes gtest print the case's name instead of its raw bytes.
void PrintTo(const ImageCase &c, std::ostream *out) { *out << c.name; }

class GzipImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(GzipImage, GunzipReadsBackTheFileAfterTheDocumentedSteps) {
    const ImageCase &c = GetParam();
    ScratchDir scratch;
    const std::string content = c.compressible ? std::string(c.size, 'z') : pattern(c.size, 7);
    write_file(scratch / "plain", content);

    const StepCount count = compress(scratch / "plain", scratch / "plain.gzl", c.level);

    EXPECT_EQ(count.last, 0);
    // The cases expect one call per started kStep of input, with at least one: 0 bytes take 1
    // call, kStep + 1 take 2, and 5 * kStep + 17 take 6.
    EXPECT_EQ(count.calls, c.steps);
    // EXPECT_TRUE keeps a mismatch from printing contents up to 300 * 8192 bytes long.
    EXPECT_TRUE(gunzip(scratch / "plain.gzl") == content);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GzipImage,
    ::testing::Values(ImageCase{"empty", 0, false, 1, 1}, ImageCase{"small", 100, false, 1, 1},
                      ImageCase{"one_step", kStep, false, 1, 1},
                      ImageCase{"one_step_and_a_byte", kStep + 1, false, 1, 2},
                      ImageCase{"three_steps", 3 * kStep, false, 9, 3},
                      ImageCase{"five_steps_and_some", 5 * kStep + 17, false, 0, 6},
                      // Deflate emits nothing for many of these steps.
                      ImageCase{"three_hundred_steps", 300 * kStep, true, 1, 300}),
    [](const ::testing::TestParamInfo<ImageCase> &param_info) { return param_info.param.name; });

TEST(GzipFileOp, StepsAfterCompletionKeepReturningZero) {
    ScratchDir scratch;
    write_file(scratch / "plain", "abc");
    wgz_file_op op = wgzFileOpCreate((scratch / "plain").c_str(), (scratch / "plain.gzl").c_str(), 1);
    // The single step both compresses the three bytes and ends; a second call on the finished
    // handle returns 0 again.
    EXPECT_EQ(wgzFileOpExecOnSingleBuffer(op, kStep), 0);
    EXPECT_EQ(wgzFileOpExecOnSingleBuffer(op, kStep), 0);
    wgzFileOpDestroy(op);
    EXPECT_EQ(gunzip(scratch / "plain.gzl"), "abc");
}

struct FailureCase {
    const char *name;
    const char *source;  // relative to the scratch directory, or absolute
    const char *target;
    size_t size;         // bytes written to "plain" beforehand
    int expected;
};

void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

class GzipFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GzipFailure, EndsTheCompressionWithItsOwnCode) {
    const FailureCase &c = GetParam();
    ScratchDir scratch;
    write_file(scratch / "plain", pattern(c.size, 3));
    mkdir((scratch / "folder").c_str(), 0755);
    // Absolute paths such as /dev/full are used as given, and relative ones go under the scratch
    // directory.
    const auto place = [&](const char *path) {
        return path[0] == '/' ? std::string(path) : (scratch / path).string();
    };

    wgz_file_op op = wgzFileOpCreate(place(c.source).c_str(), place(c.target).c_str(), 1);
    ASSERT_NE(op, 0u);
    // Starting at 1 makes the loop step at least once, and the 1000-call cap ends a handle that
    // never stops.
    int result = 1;
    int calls = 0;
    while (result > 0 && calls++ < 1000)
        result = wgzFileOpExecOnSingleBuffer(op, kStep);

    EXPECT_EQ(result, c.expected);
    // A failure leaves a non-empty message.
    EXPECT_NE(std::string(wgzFileOpError(op)), "");
    // The handle is finished: it repeats the failure.
    EXPECT_EQ(wgzFileOpExecOnSingleBuffer(op, kStep), c.expected);
    wgzFileOpDestroy(op);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GzipFailure,
    ::testing::Values(FailureCase{"missing_source", "absent", "absent.gzl", 0, WGZ_ERR_OPEN},
                      FailureCase{"target_in_missing_folder", "plain", "nowhere/plain.gzl", 10, WGZ_ERR_OPEN},
                      FailureCase{"source_is_a_folder", "folder", "folder.gzl", 0, WGZ_ERR_READ},
                      // A full disk found only when the image is closed.
                      FailureCase{"full_disk_at_close", "plain", "/dev/full", 100, WGZ_ERR_WRITE},
                      // A full disk found in the middle of the image.
                      FailureCase{"full_disk_midway", "plain", "/dev/full", 40 * kStep, WGZ_ERR_WRITE}),
    [](const ::testing::TestParamInfo<FailureCase> &param_info) { return param_info.param.name; });

TEST(GzipFileOp, MissingSourceCreatesNoImage) {
    ScratchDir scratch;
    wgz_file_op op = wgzFileOpCreate((scratch / "absent").c_str(), (scratch / "absent.gzl").c_str(), 1);
    EXPECT_EQ(wgzFileOpExecOnSingleBuffer(op, kStep), WGZ_ERR_OPEN);
    // The message names the source path.
    EXPECT_NE(std::string(wgzFileOpError(op)).find(scratch / "absent"), std::string::npos);
    wgzFileOpDestroy(op);
    // The target is not created when the source cannot be opened.
    EXPECT_NE(access((scratch / "absent.gzl").c_str(), F_OK), 0);
}

TEST(GzipFileOp, NullHandleIsRefused) {
    // A zero handle is refused with WGZ_ERR_STATE, destroying it is accepted, and a null source
    // path makes creation return 0.
    EXPECT_EQ(wgzFileOpExecOnSingleBuffer(0, kStep), WGZ_ERR_STATE);
    wgzFileOpDestroy(0);
    EXPECT_EQ(wgzFileOpCreate(nullptr, "x", 1), 0u);
}

TEST(GzipFileOp, DestroyingAnUnfinishedCompressionClosesTheImage) {
    ScratchDir scratch;
    write_file(scratch / "plain", pattern(10 * kStep, 5));
    wgz_file_op op = wgzFileOpCreate((scratch / "plain").c_str(), (scratch / "plain.gzl").c_str(), 1);
    // The input spans ten steps, so both steps return positive and the handle is still mid-way
    // when destroyed.
    EXPECT_GT(wgzFileOpExecOnSingleBuffer(op, kStep), 0);
    EXPECT_GT(wgzFileOpExecOnSingleBuffer(op, kStep), 0);
    wgzFileOpDestroy(op);
    // The partial image is left for the caller to remove.
    EXPECT_EQ(access((scratch / "plain.gzl").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// The descriptor form reads the open source and makes the image in the
// given directory; a link or a FIFO in the image's place is refused at the
// first step, never written through or waited on.
TEST(GzipOnDescriptors, MakesTheImageBesideAndNeverThroughALink) {
    ScratchDir scratch;
    const std::string content = pattern(3 * kStep + 5, 8);
    write_file(scratch / "dir/plain", content);
    const int source = open((scratch / "dir/plain").c_str(), O_RDONLY | O_CLOEXEC);
    // O_PATH is enough for a directory used only as the base of the image's name.
    const int dir = open((scratch / "dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    ASSERT_GE(dir, 0);

    wgz_file_op op = wgzFileOpCreateAt(source, dir, "plain.gzl", 1);
    ASSERT_NE(op, 0u);
    int result;
    // All the work happens in the condition, which steps until 0 or a failure code.
    while ((result = wgzFileOpExecOnSingleBuffer(op, kStep)) > 0) {
    }
    EXPECT_EQ(result, 0) << wgzFileOpError(op);
    wgzFileOpDestroy(op);
    EXPECT_EQ(gunzip(scratch / "dir/plain.gzl"), content);

    ASSERT_EQ(symlink((scratch / "elsewhere").c_str(), (scratch / "dir/linked.gzl").c_str()), 0);
    ASSERT_EQ(mkfifo((scratch / "dir/fifo.gzl").c_str(), 0644), 0);
    for (const char *name : {"linked.gzl", "fifo.gzl"}) {
        // The first compression read the source to its end, so it is rewound for each new handle.
        ASSERT_EQ(lseek(source, 0, SEEK_SET), 0);
        op = wgzFileOpCreateAt(source, dir, name, 1);
        ASSERT_NE(op, 0u);
        EXPECT_EQ(wgzFileOpExecOnSingleBuffer(op, kStep), WGZ_ERR_OPEN) << name;
        wgzFileOpDestroy(op);
    }
    // Nothing appeared at the link's target, so the link was not followed.
    EXPECT_NE(access((scratch / "elsewhere").c_str(), F_OK), 0);

    // A name with a slash and a negative source descriptor are both refused at creation with
    // handle 0.
    EXPECT_EQ(wgzFileOpCreateAt(source, dir, "a/b.gzl", 1), 0u);
    EXPECT_EQ(wgzFileOpCreateAt(-1, dir, "b.gzl", 1), 0u);
    close(source);
    close(dir);
}

}  // namespace
