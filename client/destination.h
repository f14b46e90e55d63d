// Where things go, by the rules of cp and scp. On this side: an existing
// folder receives a file or tree under its own name, a trailing slash names
// a folder (made when missing, never made a file), a symbolic link is
// written through (never replaced), a FIFO or character device is written
// to as a stream, "-" is standard output. On the host the same rules apply
// to what a store names (requester.cpp asks the host what is there).
#pragma once

#include "client/result.h"

#include <string>

namespace zem {

// Where a retrieve writes.
struct LocalTarget {
    enum Kind {
        file,   // a regular file, new or replaced whole: `path` is its name, a link resolved
        stream, // written as it arrives: standard output ("-"), a FIFO, a character device
        tree,   // a folder: new, or existing (`existing`) to receive the entries
    };
    Kind kind = file;
    std::string path;
    bool existing = false;
    // stream: the open descriptor the path names ("-", /dev/stdout,
    // /dev/fd/N, /proc/self/fd/N), written as it stands; -1 for a path to open.
    int descriptor = -1;
};

// The target of retrieving a remote path whose last component is `name`
// into `local` (as given on the command line). Usage errors for what cannot
// be a target (a tree to standard output, a file onto a folder, a block
// device), failures for a link to nothing or a folder that cannot be made.
Result local_target(const std::string &local, const std::string &name, bool tree, LocalTarget &out);

// The last component of a path, trailing slashes aside ("" for "/" or "").
std::string last_component(const std::string &path);
// The path without its trailing slashes ("/" stays "/").
std::string without_trailing_slashes(std::string path);
// True when the path ends with '/': it names a folder.
bool names_folder(const std::string &path);
// `folder` joined with `name` by one '/'.
std::string join_path(const std::string &folder, const std::string &name);

// A local folder given as the destination of several sources: it must be
// one, or end with '/' and is then made when missing.
Result local_folder_for_many(const std::string &local);

} // namespace zem
