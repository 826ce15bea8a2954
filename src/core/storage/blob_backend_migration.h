#pragma once
// Moving blobs between backends (vex-storage-node migrate-blobs, with the
// node stopped). copyBlobs copies every blob of one backend into another
// through a spool file, checking the source bytes against their name and the
// copy by reading it back from the target; a blob the target already holds
// is skipped, so a run that was cut off resumes where it stopped. Nothing is
// removed from the source: the caller switches the setting first, then
// calls removeAllBlobs on the old backend.
//
// On the loop of the calling program; the byte work runs offloaded.
// IntegrityError when a source blob or a copy does not hash to its name (the
// bad copy is removed first); backend errors pass unchanged.
#include <cstddef>
#include <filesystem>
#include <functional>

#include "storage/blob_backend.h"

namespace vex {

struct BlobMigrationReport {
    std::size_t copied = 0;   // copied and checked by this run
    std::size_t skipped = 0;  // already in the target
};

Task<BlobMigrationReport> copyBlobs(BlobBackend& from, BlobBackend& to, std::filesystem::path spoolDir,
                                    std::function<void(const BlobMigrationReport&)> onBlob = {});

// Removes every blob (object at a blob address) of backend; returns how many.
Task<std::size_t> removeAllBlobs(BlobBackend& backend);

// Whether key is users/{user_id}/blobs/{h[0..2]}/{h[2..4]}/{h} with a valid user id and hash.
bool isBlobKey(const std::string& key);

}  // namespace vex
