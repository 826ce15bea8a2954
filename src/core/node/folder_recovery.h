#pragma once
// Recovery of a storage folder whose keys are gone and that no key backup
// opens: every blob comes back to its device, nothing is deleted.
//
// Under the folder's lock (no node may run on it), and only when the folder
// cannot be opened with the keys this computer holds:
//   1. the unreadable database (meta.db.enc, meta.db and its side files) and
//      keys.json move into a dated folder "set-aside-YYYYMMDD-HHMMSS" in the
//      storage folder;
//   2. a new database key and a new identity are stored;
//   3. every blob whose bytes hash to its name is adopted under the device of
//      its folder (usage and quotas count it); one that does not moves into
//      the dated folder's "blobs/" under its key. The bucket's listing serves
//      the same way for blobs on an object store.
// Pairings are lost: a phone pairs again and, with the same device id, reads
// its blobs again. Node loop only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "node/storage_config.h"
#include "util/async.h"

namespace vex {

struct FolderRecoveryReport {
    std::size_t blobs = 0;
    std::int64_t bytes = 0;
    std::size_t devices = 0;
    std::size_t setAside = 0;            // blobs that did not hash to their name
    std::filesystem::path asideFolder;   // where the old database went
};

// StateError, and nothing changed, when the keys open the folder (nothing to
// recover), when a node runs on it, or when the blobs' object store has no
// secret key here. A failure after step 1 leaves the old database in the
// dated folder; running recovery again is safe.
Task<FolderRecoveryReport> recoverFolder(StorageConfig config);

// The report as a person reads it: what came back, what was set aside, where
// the old database is, and that phones pair again. Lines end in "\n" but the last.
std::string recoveryReportText(const FolderRecoveryReport& report);

}  // namespace vex
