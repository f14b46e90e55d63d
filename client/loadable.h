// Libraries zem loads only when a command needs them (its NATS support, the
// tree streams), so that a plain file command starts without them.
#pragma once

#include <string>

namespace zem {

// Opens `built` when zem runs from its build tree, else `installed`: a path
// relative to the folder of the program, or a bare name the dynamic linker
// finds along zem's run path. Kept open for the life of the process. Null
// with `error` saying why.
void *load_library(const char *built, const char *installed, std::string &error);

// The address of `name` in `library`, or null.
void *library_symbol(void *library, const char *name);

} // namespace zem
