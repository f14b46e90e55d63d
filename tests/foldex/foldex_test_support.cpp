/*
 * Builds the fixtures and checks of the foldex tests. snapshot walks a directory with lstat into a
 * Tree keyed by relative path. compare turns two Trees into one line per missing, differing or
 * unexpected path. read_stream and write_stream drive a wgz_dir handle from open to close in
 * fixed-size chunks and report failures as text rather than throwing. build_archive writes members
 * through libarchive into a string, then patches the headers of hard links with data, so that
 * patch can only run after the writer is closed.
 */
#include "foldex_test_support.h"

#include <archive_entry.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "foldex.h"

namespace foldex_test {

// Compares kind, mode, content and mtime, so two trees differ on a file's bytes, a link's target,
// permission bits or a second of modification time.
bool Node::operator==(const Node &other) const {
    return kind == other.kind && mode == other.mode && content == other.content && mtime == other.mtime;
}

namespace {

// Names of one directory are collected and its handle closed before recursing, so at most one
// directory handle is open at a time. Entries that are neither directory, file nor link still get
// a Node with kind '?' and their permission bits.
void walk(const std::string &root, const std::string &relative, Tree &tree) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        throw std::runtime_error("cannot list " + path);
    std::vector<std::string> names;
    while (const dirent *item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    for (const std::string &name : names) {
        const std::string child = relative.empty() ? name : relative + "/" + name;
        const std::string child_path = root + "/" + child;
        struct stat st {};
        if (lstat(child_path.c_str(), &st) != 0)
            throw std::runtime_error("cannot examine " + child_path);
        Node node;
        // Keeps the permission, setuid, setgid and sticky bits and drops the type bits, which kind
        // carries instead.
        node.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            node.kind = 'd';
            // Only whole seconds are recorded, so sub-second differences never show in compare.
            node.mtime = st.st_mtim.tv_sec;
        } else if (S_ISREG(st.st_mode)) {
            node.kind = 'f';
            node.content = read_file(child_path);
            node.mtime = st.st_mtim.tv_sec;
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = 'l';
            node.mode = 0;  // link modes are not kept on Linux
            // Targets longer than 4096 bytes are cut, and a failed readlink leaves an empty
            // target.
            std::string target(4096, '\0');
            const ssize_t length = readlink(child_path.c_str(), target.data(), target.size());
            target.resize(length > 0 ? static_cast<size_t>(length) : 0);
            node.content = target;
        }
        // The directory's own node goes in before its children, and lstat above means links to
        // directories are recorded, never followed.
        tree[child] = node;
        if (S_ISDIR(st.st_mode))
            walk(root, child, tree);
    }
}

// Makes the ustar header of the file `name` a hard link to `target` that
// keeps the file's data, as pax archives may.
void turn_into_hard_link(std::string &bytes, const std::string &name, const std::string &target) {
    // Steps through the string in 512-byte blocks. Only a header whose first 100 bytes hold
    // exactly the name and whose type byte at 156 is '0', a regular file, matches, so pax extended
    // headers, whose type byte differs, are passed over.
    for (size_t at = 0; at + 512 <= bytes.size(); at += 512) {
        char *header = bytes.data() + at;
        if (std::string(header, strnlen(header, 100)) != name || header[156] != '0')
            continue;
        // Type '1' is a hard link; its target goes into the link-name field at 157, cut to 100
        // bytes, while the size field and the data blocks after the header stay as they are.
        header[156] = '1';
        std::memset(header + 157, 0, 100);
        std::memcpy(header + 157, target.data(), std::min<size_t>(target.size(), 100));
        // The checksum is the byte sum of the header with its own eight bytes counted as spaces;
        // it is stored as six octal digits, the NUL from snprintf at 154, and a space at 155.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i)
            sum += static_cast<unsigned char>(header[i]);
        std::snprintf(header + 148, 8, "%06o", sum);
        header[155] = ' ';
        return;
    }
    // Reported as a non-fatal test failure, with the bytes left unchanged.
    ADD_FAILURE() << "no header for " << name;
}

// Used only in compare's messages, e.g. a file gives "f mode 644 mtime 1600000000 12 bytes" and a
// link "l mode 0 mtime 0 -> target".
std::string describe(const Node &node) {
    std::ostringstream text;
    text << node.kind << " mode " << std::oct << node.mode << std::dec << " mtime " << node.mtime;
    if (node.kind == 'l')
        text << " -> " << node.content;
    else if (node.kind == 'f')
        text << " " << node.content.size() << " bytes";
    return text.str();
}

}  // namespace

Tree snapshot(const std::string &root) {
    Tree tree;
    walk(root, "", tree);
    return tree;
}

// Walks expected first, reporting paths absent from actual or unequal, then walks actual for paths
// not expected. Map order sorts each pass by path, and equal trees give an empty string.
std::string compare(const Tree &expected, const Tree &actual) {
    std::string differences;
    for (const auto &[name, node] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end())
            differences += "missing " + name + "\n";
        else if (!(found->second == node))
            differences += "differs " + name + ": expected " + describe(node) + ", got " +
                           describe(found->second) + "\n";
    }
    for (const auto &[name, node] : actual) {
        if (expected.count(name) == 0)
            differences += "unexpected " + name + "\n";
    }
    return differences;
}

// Stops at the first read shorter than chunk; when the stream length is a multiple of chunk, the
// final read returns 0, which also ends the loop. With chunk 4096 and 10000 bytes, the reads
// return 4096, 4096 and 1808 with positions 4096, 8192 and 10000.
ReadResult read_stream(const std::string &directory, int chunk) {
    ReadResult result;
    wgz_dir dir = wgzDirOpen(directory.c_str(), "r", 1000000, 1, 0, &result.announced);
    if (dir == 0) {
        // With no handle, the error text is fetched for handle 0.
        result.error = wgzDirError(0);
        return result;
    }
    std::vector<char> buffer(static_cast<size_t>(chunk));
    for (;;) {
        uint32_t position = 0;
        const int got = wgzDirRead(dir, buffer.data(), chunk, &position);
        if (got < 0) {
            result.error = wgzDirError(dir);
            wgzDirClose(dir);
            return result;
        }
        result.bytes.append(buffer.data(), static_cast<size_t>(got));
        // After every read the position must equal the running total, compared in 32 bits.
        if (position != static_cast<uint32_t>(result.bytes.size())) {
            result.error = "the position does not follow the bytes read";
            wgzDirClose(dir);
            return result;
        }
        if (got < chunk)
            break;
    }
    // The end stays the end.
    uint32_t position = 0;
    // One more read past the end must return 0. ok is set only when that holds and the total
    // matches the size reported by wgzDirOpen.
    const int after_end = wgzDirRead(dir, buffer.data(), chunk, &position);
    wgzDirClose(dir);
    if (after_end != 0)
        result.error = "a read after the end returned " + std::to_string(after_end);
    else if (result.bytes.size() != result.announced)
        result.error = "announced " + std::to_string(result.announced) + " bytes, read " +
                       std::to_string(result.bytes.size());
    else
        result.ok = true;
    return result;
}

// When the open fails, writes_ok stays false and finish keeps -2.
WriteResult write_stream(const std::string &directory, const std::string &bytes, int chunk, int block_hint) {
    WriteResult result;
    wgz_dir dir = wgzDirOpen(directory.c_str(), "w", block_hint, 0, 0, nullptr);
    if (dir == 0) {
        result.error = wgzDirError(0);
        return result;
    }
    result.writes_ok = true;
    for (size_t offset = 0; offset < bytes.size();) {
        const int piece = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), bytes.size() - offset));
        uint32_t position = 0;
        const int written = wgzDirWrite(dir, bytes.data() + offset, piece, &position);
        // A write may take fewer bytes than offered, so the offset advances by what was taken. A
        // result below 1 stops feeding, since a zero would otherwise repeat forever.
        if (written < 1) {
            result.writes_ok = false;
            break;
        }
        offset += static_cast<size_t>(written);
    }
    // Finish runs even after a failed write, and its error text is read before close releases the
    // handle.
    result.finish = wgzDirFinish(dir);
    result.error = wgzDirError(dir);
    wgzDirClose(dir);
    return result;
}

// Returning the full length tells libarchive every byte was taken; the string grows with each
// block the writer flushes.
la_ssize_t append_to_string(struct archive *, void *archive_bytes, const void *buffer, size_t length) {
    static_cast<std::string *>(archive_bytes)->append(static_cast<const char *>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

std::string build_archive(const std::vector<Member> &members) {
    std::string bytes;
    struct archive *writer = archive_write_new();
    archive_write_set_format_pax(writer);
    // No open or close callback is given, so the string holds the whole archive once the writer is
    // closed.
    archive_write_open(writer, &bytes, nullptr, &append_to_string, nullptr);
    for (const Member &member : members) {
        struct archive_entry *entry = archive_entry_new();
        archive_entry_copy_pathname(entry, member.name.c_str());
        // Every member gets the same modification time in whole seconds, which tests can match
        // against snapshot's mtime.
        archive_entry_set_mtime(entry, 1600000000, 0);
        switch (member.kind) {
        case Member::file:
            archive_entry_set_mode(entry, AE_IFREG | 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.text.size()));
            break;
        case Member::directory:
            archive_entry_set_mode(entry, AE_IFDIR | 0755);
            break;
        case Member::symlink:
            archive_entry_set_mode(entry, AE_IFLNK | 0777);
            archive_entry_copy_symlink(entry, member.text.c_str());
            break;
        case Member::hard_link:
            archive_entry_set_mode(entry, AE_IFREG | 0644);
            archive_entry_copy_hardlink(entry, member.text.c_str());
            break;
        case Member::hard_link_with_data:
            // Written as a file and turned into a link below: libarchive
            // does not write data for links. The access time asks for an
            // extended header, without which readers take the data for
            // the next header.
            archive_entry_set_mode(entry, AE_IFREG | 0644);
            archive_entry_set_size(entry, 4);
            archive_entry_set_atime(entry, 1600000000, 0);
            break;
        case Member::fifo:
            archive_entry_set_mode(entry, AE_IFIFO | 0644);
            break;
        case Member::device:
            archive_entry_set_mode(entry, AE_IFCHR | 0666);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        // Warnings are accepted; only errors fail the check.
        EXPECT_GE(archive_write_header(writer, entry), ARCHIVE_WARN) << archive_error_string(writer);
        if (member.kind == Member::file && !member.text.empty()) {
            // The write must take the whole text in one call.
            EXPECT_EQ(archive_write_data(writer, member.text.data(), member.text.size()),
                      static_cast<la_ssize_t>(member.text.size()));
        }
        if (member.kind == Member::hard_link_with_data)
            archive_write_data(writer, "evil", 4);
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    // Patching waits until after close so that every block, including padding and the
    // end-of-archive blocks, is already in the string.
    for (const Member &member : members) {
        if (member.kind == Member::hard_link_with_data)
            turn_into_hard_link(bytes, member.name, member.text);
    }
    return bytes;
}

}  // namespace foldex_test
