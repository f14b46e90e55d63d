// zem's tree streams (foldex, and libarchive behind it), loaded the first
// time a command moves a tree: a file command starts without them.
#pragma once

#include "foldex.h"

#include <string>

namespace zem {

struct TreeLibrary {
    decltype(&wgzDirOpen) open = nullptr;
    decltype(&wgzDirOpenOmitting) open_omitting = nullptr;
    decltype(&wgzDirRead) read = nullptr;
    decltype(&wgzDirWrite) write = nullptr;
    decltype(&wgzDirFinish) finish = nullptr;
    decltype(&wgzDirClose) close = nullptr;
    decltype(&wgzDirError) error = nullptr;
};

// Null with `error` set when the library cannot be loaded.
const TreeLibrary *tree_library(std::string &error);

} // namespace zem
