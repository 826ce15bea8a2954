#pragma once
// vex-storage-node migrate-blobs: moves every blob to the other backend
// while the node is stopped (the storage folder's lock proves it), checks
// each copy, switches the setting only once all are there, then empties the
// old backend. A run that is cut off is simply started again.
#include "options.h"

namespace vex::cli {

// The exit status: 0 done (or nothing to do), 1 failed (message on stderr).
int runMigrateBlobs(const MigrateBlobsOptions& options);

}  // namespace vex::cli
