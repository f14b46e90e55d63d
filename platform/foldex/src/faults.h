// The test switches of foldex (foldex.h), as the extraction consults them.
#pragma once

#include <optional>

namespace foldex {

// The errno that this sync must fail with, when a test armed a failure and
// this is the sync it named; each sync consults it once.
std::optional<int> take_sync_failure();

}  // namespace foldex
