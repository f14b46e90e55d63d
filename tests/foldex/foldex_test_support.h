// Helpers of the foldex tests: snapshots of trees, whole streams and
// archives built member by member, with the scratch directories, files,
// data and shell commands of the shared test support.
#pragma once

#include <archive.h>

#include "child_process.h"
#include "file_contents.h"
#include "scratch_dir.h"
#include "test_data.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace foldex_test {

using zem::test_support::pattern;
using zem::test_support::read_file;
using zem::test_support::run_shell;
using zem::test_support::ScratchDir;
using zem::test_support::shell_quote;
using zem::test_support::write_file;

// What a tree holds, by relative path: the kind, the permission bits, the
// content of files, the target of links and the modification time.
struct Node {
    char kind = '?';  // 'd', 'f', 'l'
    mode_t mode = 0;
    std::string content;
    int64_t mtime = 0;
    bool operator==(const Node &other) const;
};
using Tree = std::map<std::string, Node>;
Tree snapshot(const std::string &root);
// Lists the differences between two trees, empty when they are equal.
std::string compare(const Tree &expected, const Tree &actual);

// Reads the whole read-mode stream of a directory in reads of `chunk`
// bytes; checks that the total equals the announced size.
struct ReadResult {
    bool ok = false;
    uint64_t announced = 0;
    std::string bytes;
    std::string error;
};
ReadResult read_stream(const std::string &directory, int chunk);

// Feeds bytes into a write-mode stream in writes of `chunk` bytes and
// finishes it; block_hint sizes the stream's queue.
struct WriteResult {
    bool writes_ok = false;
    int finish = -2;
    std::string error;
};
WriteResult write_stream(const std::string &directory, const std::string &bytes, int chunk,
                         int block_hint = 1000000);

// A member of an archive that build_archive writes as it is, its name
// unchecked.
struct Member {
    enum Kind { file, directory, symlink, hard_link, hard_link_with_data, fifo, device } kind;
    std::string name;
    std::string text;  // the data of a file, the target of a link
};
// The members in a pax archive, with the modification time 1600000000; a
// hard link with data carries the four bytes "evil".
std::string build_archive(const std::vector<Member> &members);
// libarchive's write callback for an archive kept in the std::string at
// archive_bytes.
la_ssize_t append_to_string(struct archive *, void *archive_bytes, const void *buffer, size_t length);

}  // namespace foldex_test
