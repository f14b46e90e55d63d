/*
 * Chooses where the plug-in and the message catalogue are looked for. When the running executable
 * lies beneath the build's host directory, the build tree's paths are used; otherwise the install
 * paths compiled in as constants are used.
 */
#include "install_paths.h"

#include "zem/build_tree.h"

namespace zem::host {

namespace {

bool running_from_build_tree() { return running_beneath(ZEM_BUILD_HOST_DIR); }

} // namespace

std::string default_plugin_path() {
    return running_from_build_tree() ? ZEM_BUILD_PLUGIN : ZEM_DEFAULT_PLUGIN;
}

std::string default_data_dir() {
    return running_from_build_tree() ? ZEM_BUILD_DATA_DIR : ZEM_DATA_DIR;
}

} // namespace zem::host
