#include "client/loadable.h"

#include "zem/build_tree.h"

#include <dlfcn.h>

namespace zem {

void *load_library(const char *built, const char *installed, std::string &error) {
    const char *path = running_beneath(ZEM_BUILD_TREE) ? built : installed;
    void *library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = ::dlerror();
        error = why ? why : std::string(path) + ": cannot be loaded";
    }
    return library;
}

void *library_symbol(void *library, const char *name) { return ::dlsym(library, name); }

} // namespace zem
