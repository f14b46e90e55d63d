#include "client/loadable.h"

#include "zem/build_tree.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace zem {

namespace {

// A relative installed path is taken from the folder of the program, so that
// an installation moved elsewhere (or unpacked into another root) still
// finds its own libraries.
std::string beside_program(const char *relative) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return relative;
    return (self.parent_path() / relative).lexically_normal().string();
}

} // namespace

void *load_library(const char *built, const char *installed, std::string &error) {
    std::string path = installed;
    if (running_beneath(ZEM_BUILD_TREE))
        path = built;
    else if (path.find('/') != std::string::npos && path.front() != '/')
        path = beside_program(installed);
    void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = ::dlerror();
        error = why ? why : path + ": cannot be loaded";
    }
    return library;
}

void *library_symbol(void *library, const char *name) { return ::dlsym(library, name); }

} // namespace zem
