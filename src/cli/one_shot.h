#pragma once
// A command of vex-storage-node that runs once on a loop of its own while no
// node runs (migrate-blobs, export-keys, import-keys, recover).
#include "util/async.h"

namespace vex::cli {

// Runs task to its end. The exit status: 0 done, 1 failed, with the failure
// on standard error after "Ошибка: " as a person reads it.
int runOneShot(Task<void> task);

}  // namespace vex::cli
