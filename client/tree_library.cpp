/*
 * Gives the tree stream functions as one TreeLibrary. A build that links foldex takes their
 * addresses directly. Any other build loads the library on first use and looks up each function by
 * name.
 */
#include "client/tree_library.h"

#include "client/loadable.h"

namespace zem {

#ifdef ZEM_TREES_LINKED

// The linked table never fails, so `error` is left untouched.
const TreeLibrary *tree_library(std::string &) {
    static const TreeLibrary library{&wgzDirOpen,   &wgzDirOpenOmitting, &wgzDirRead, &wgzDirWrite,
                                     &wgzDirFinish, &wgzDirClose,        &wgzDirError};
    return &library;
}

#else

namespace {

// Casts the symbol's address to the member's pointer type; false when the symbol is absent.
template <typename Fn> bool find(void *library, const char *name, Fn &out) {
    out = reinterpret_cast<Fn>(library_symbol(library, name));
    return out != nullptr;
}

} // namespace

const TreeLibrary *tree_library(std::string &error) {
    static std::string failure;
    // The static lambda runs once, and `failure` is kept with its result. A later call returns the
    // same null with the same reason and does not try loading again.
    static const TreeLibrary *loaded = [] () -> const TreeLibrary * {
        static TreeLibrary library;
        void *handle = load_library(ZEM_BUILD_FOLDEX, ZEM_FOLDEX, failure);
        if (handle == nullptr) return nullptr;
        // One missing function makes the whole library unusable.
        if (!find(handle, "wgzDirOpen", library.open) || !find(handle, "wgzDirOpenOmitting", library.open_omitting) ||
            !find(handle, "wgzDirRead", library.read) ||
            !find(handle, "wgzDirWrite", library.write) || !find(handle, "wgzDirFinish", library.finish) ||
            !find(handle, "wgzDirClose", library.close) || !find(handle, "wgzDirError", library.error)) {
            failure = "it lacks the tree streams";
            return nullptr;
        }
        return &library;
    }();
    if (loaded == nullptr) error = "the tree library (foldex) cannot be loaded: " + failure;
    return loaded;
}

#endif

} // namespace zem
