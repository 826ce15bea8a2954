#pragma once
// Files and rows agree after any crash. An upload moves its file into place
// before it writes the row, so a crash in between (or a row lost with the
// database's last moments at a power loss) leaves a blob file without a row:
// acknowledged data that nothing counts or collects. At start, before the
// server listens, every blob file without a row is checked: one whose bytes
// hash to its name is adopted (owner from its folder, size from the file,
// created and last-access times from its modification time, one reference,
// "present", so usage counts it); one that does not is removed, or, when a
// folder to set it aside in is given (recovery), moved there under its key
// (a copy of a bucket's object, then the object removed), never deleted.
//
// The same holds for objects in a bucket: the walk is the backend's listing
// (the bucket's, a page at a time), which also finds objects left behind by
// a delete that removed the row but not the object.
//
// Called once by StorageApp::bootstrap on the node loop. The walk and the row
// lookups run on the loop (one indexed lookup per blob, memory independent of
// the number of blobs); hashing runs on the offload pool. Blobs that are not
// at a valid blob address are left alone. A remote store that cannot be
// reached fails the scan with BlobBackendUnavailable.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "util/async.h"

namespace vex {

class MetaDb;
class BlobStore;

struct OrphanBlobReport {
    std::size_t adopted = 0;
    std::int64_t adoptedBytes = 0;
    std::set<std::string> owners;  // the devices whose blobs were adopted
    std::size_t removed = 0;       // or set aside
};

Task<OrphanBlobReport> adoptOrphanBlobs(MetaDb& db, BlobStore& blobStore,
                                        std::optional<std::filesystem::path> asideFolder = std::nullopt);

}  // namespace vex
