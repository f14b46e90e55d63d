// Where zem-host finds its plug-in and the message catalogue when the
// configuration does not say: beside it in the build tree when it runs from
// there, else under the install prefix.
#pragma once

#include <string>

namespace zem::host {

std::string default_plugin_path();
std::string default_data_dir();

} // namespace zem::host
