// The test switches of foldex (foldex.h), as the extraction consults them.
#pragma once

#include <optional>

namespace foldex {

// The errno that this sync must fail with, when a test armed a failure and
// this is the sync it named; each file and each directory synced consults
// it once.
std::optional<int> take_sync_failure();

// How a test makes extractions sync their batches of files, whatever else
// waits to be written.
enum class ForcedSyncPath { none, each_file, file_system };
ForcedSyncPath forced_sync_path();

}  // namespace foldex
