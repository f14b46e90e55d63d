#include "install_paths.h"

#include <filesystem>
#include <system_error>

namespace zem::host {

namespace {

// True when this program is the one the build tree made, so that a build
// runs without being installed.
bool running_from_build_tree() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    const auto built = std::filesystem::weakly_canonical(ZEM_BUILD_HOST_DIR, ec);
    return !ec && self.parent_path() == built;
}

} // namespace

std::string default_plugin_path() {
    return running_from_build_tree() ? ZEM_BUILD_PLUGIN : ZEM_DEFAULT_PLUGIN;
}

std::string default_data_dir() {
    return running_from_build_tree() ? ZEM_BUILD_DATA_DIR : ZEM_DATA_DIR;
}

} // namespace zem::host
