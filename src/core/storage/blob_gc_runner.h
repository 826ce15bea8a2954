#pragma once
// Garbage collection of blobs: one run removes every row that is pending
// deletion (and, with ttlDays >= 1, every row not stored or downloaded for
// ttlDays days), then deletes the matching files. It goes in steps of at most
// BlobTable::kGcStep rows, each found through an index: a step deletes its
// rows in one transaction, makes that durable, then deletes their files, and
// the loop serves others before the next step. The run ends with the first
// step that finds fewer rows than that (rows that became garbage while it ran
// may go with it). Rows with a malformed address are skipped; any other file
// error ends the run. A run never deletes the file of a blob that was
// uploaded again after its row was collected: the per-address lock of the
// blob store keeps the run and such an upload apart. No state between runs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "util/async.h"

namespace vex {

class MetaDb;
class BlobStore;

class BlobGcRunner {
public:
    BlobGcRunner(MetaDb& db, BlobStore& blobStore, std::int64_t ttlDays)
        : db(db), blobStore(blobStore), ttlDays(ttlDays) {}

    // The number of rows this run collected (files already gone included).
    Task<std::size_t> runOnce();

    MetaDb& db;
    BlobStore& blobStore;
    const std::int64_t ttlDays;  // 0 or less: no expiry
    // Told of each file a run removed, right after (optional; on the loop).
    std::function<void(const std::string& userUuid, const std::string& hash)> onRemoved;
};

}  // namespace vex
