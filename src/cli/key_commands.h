#pragma once
// vex-storage-node export-keys, import-keys and recover: a storage folder
// that outlives the keychain of its computer (storage/folder_keys.h,
// storage/key_backup.h, node/folder_recovery.h). The folder is --root, else
// the one in the settings, else the default one.
#include "options.h"

namespace vex::cli {

// The exit status: 0 done, 1 refused or failed (the reason on stderr).
int runKeyCommand(const KeyCommandOptions& options);

}  // namespace vex::cli
