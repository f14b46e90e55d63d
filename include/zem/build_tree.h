// Whether this program runs from the build tree that made it: a build then
// runs without being installed, using the plug-in, catalogue and modules
// beside it, never ones that may be installed.
#pragma once

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zem {

// True when the running program lies beneath `directory`.
inline bool running_beneath(const char *directory) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    const auto tree = std::filesystem::weakly_canonical(directory, ec);
    if (ec) return false;
    return std::mismatch(tree.begin(), tree.end(), self.begin(), self.end()).first == tree.end();
}

} // namespace zem
