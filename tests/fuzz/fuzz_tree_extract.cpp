// Extracts hostile tree streams and checks that nothing outside the
// destination changed. An input whose first byte has bit 0x80 set is the
// stream itself; any other input describes members (a kind byte, a name
// and a link target picked from small tables of tricky components, a few
// bytes of data) that are written as a tar stream first, so that links
// that leave, names with "..", members that replace one another and hard
// links reach the extraction in every order.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foldex.h"

namespace {

namespace fs = std::filesystem;

const char *const kComponents[] = {"a", "b", "c", "..", ".", "", "link", "up"};
const char *const kTargets[] = {"a", "b/c", "..", "../outside", "{outside}", "{outside}/secret",
                                "/", "a/..", "link", "up/up", "../../outside/secret", "c"};
constexpr const char *kSecret = "keep me\n";

struct Sandbox {
    Sandbox() {
        root = fs::temp_directory_path() / ("zem-fuzz-extract-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "outside");
        std::ofstream(root / "outside" / "secret") << kSecret;
        ::chmod((root / "outside").c_str(), 0755);
    }
    fs::path root;
};

Sandbox &sandbox() {
    static Sandbox box;
    return box;
}

la_ssize_t append(struct archive *, void *bytes, const void *buffer, size_t length) {
    static_cast<std::string *>(bytes)->append(static_cast<const char *>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

std::string expand(std::string text, const std::string &outside) {
    const std::string mark = "{outside}";
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), outside);
    return text;
}

// Members described by the input, as a tar stream.
std::string build_stream(const uint8_t *data, size_t size, const std::string &outside) {
    std::string bytes;
    struct archive *writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(writer, &bytes, nullptr, &append, nullptr);
    size_t at = 0;
    const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    for (int member = 0; member < 12 && at < size; ++member) {
        const uint8_t kind = next();
        const uint8_t shape = next();
        std::string name;
        for (int i = 0; i < 1 + (shape & 3); ++i) {
            if (i > 0)
                name += '/';
            name += kComponents[next() % (sizeof kComponents / sizeof *kComponents)];
        }
        if (shape & 4)
            name = "/" + name;
        const std::string target = expand(kTargets[next() % (sizeof kTargets / sizeof *kTargets)], outside);
        const std::string text(next() % 16, 'x');
        struct archive_entry *entry = archive_entry_new();
        archive_entry_copy_pathname(entry, name.c_str());
        archive_entry_set_mtime(entry, 1000000 + member, 0);
        switch (kind % 6) {
        case 0:
            archive_entry_set_mode(entry, AE_IFREG | 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(text.size()));
            break;
        case 1:
            archive_entry_set_mode(entry, AE_IFDIR | ((shape & 8) ? 0555 : 0755));
            break;
        case 2:
            archive_entry_set_mode(entry, AE_IFLNK | 0777);
            archive_entry_copy_symlink(entry, target.c_str());
            break;
        case 3:
        case 4:
            archive_entry_set_mode(entry, AE_IFREG | 0644);
            archive_entry_copy_hardlink(entry, target.c_str());
            // A hard link that carries data: libarchive writes none for a
            // link, so its size is declared and the data follows.
            if (kind % 6 == 4)
                archive_entry_set_size(entry, static_cast<la_int64_t>(text.size()));
            break;
        default:
            archive_entry_set_mode(entry, AE_IFIFO | 0644);
            break;
        }
        archive_write_header(writer, entry);
        if (kind % 6 == 0 || kind % 6 == 4)
            archive_write_data(writer, text.data(), text.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return bytes;
}

// What the sandbox holds besides "dest", with the outside file's content.
std::string outside_state(const fs::path &root) {
    std::ostringstream state;
    std::error_code error;
    for (const auto &item : fs::directory_iterator(root, error)) {
        if (item.path().filename() != "dest")
            state << item.path().filename().string() << '\n';
    }
    for (const auto &item : fs::recursive_directory_iterator(root / "outside", error)) {
        struct stat st {};
        ::lstat(item.path().c_str(), &st);
        state << item.path().string() << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_size << ' '
              << st.st_nlink << ' ' << st.st_mtim.tv_sec << '\n';
    }
    struct stat st {};
    ::lstat((root / "outside").c_str(), &st);
    state << std::oct << st.st_mode << std::dec << ' ' << st.st_mtim.tv_sec << '\n';
    std::ifstream secret(root / "outside" / "secret");
    state << std::string(std::istreambuf_iterator<char>(secret), {});
    return state.str();
}

// Removes what an extraction left, whatever modes it gave its directories.
void clear(const fs::path &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        std::error_code error;
        std::vector<fs::path> children;
        for (const auto &item : fs::directory_iterator(path, error))
            children.push_back(item.path());
        for (const auto &child : children)
            clear(child);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fs::path &root = sandbox().root;
    static const std::string before = outside_state(root);
    const fs::path dest = root / "dest";
    clear(dest);
    const std::string outside = (root / "outside").string();
    const std::string stream = size > 0 && (data[0] & 0x80) ? std::string(reinterpret_cast<const char *>(data) + 1, size - 1)
                                                            : build_stream(data, size, outside);

    wgz_dir dir = wgzDirOpen(dest.c_str(), "w", 1, 0, 0, nullptr);
    if (dir == 0)
        std::abort();
    // Chunks of 512 bytes, as a window of small records would bring them.
    for (size_t at = 0; at < stream.size(); at += 512) {
        const int count = static_cast<int>(std::min<size_t>(512, stream.size() - at));
        if (wgzDirWrite(dir, stream.data() + at, count, nullptr) < 1)
            break;
    }
    wgzDirClose(dir);

    if (outside_state(root) != before) {
        std::fprintf(stderr, "the extraction changed something outside its destination:\n%s\nwas:\n%s\n",
                     outside_state(root).c_str(), before.c_str());
        std::abort();
    }
    return 0;
}
