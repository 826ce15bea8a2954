#include "storage/blob_gc_runner.h"

#include <boost/asio/post.hpp>

#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "util/errors.h"

namespace vex {

Task<std::size_t> BlobGcRunner::runOnce() {
    std::size_t collected = 0;
    for (;;) {
        // While the object store is unreachable its objects cannot go: keep
        // the rows (and so the objects' owners) until it is back.
        if (blobStore.backend().problem()) co_return collected;
        const std::vector<GcCandidate> candidates = db.blobs().collectGarbage(ttlDays, BlobTable::kGcStep);
        // The rows are gone for good before their files go.
        if (!candidates.empty()) co_await db.database().makeDurable();
        for (const GcCandidate& c : candidates) {
            // Uploads and deletes of this address hold the same lock from
            // before they touch the file until their row is written.
            auto guard = co_await blobStore.addressLocks().acquire(BlobStore::lockKey(c.userUuid, c.hash));
            // A row again means an upload stored the blob after the
            // collection: its file is wanted.
            if (db.blobs().stat(c.userUuid, c.hash)) continue;
            try {
                if (co_await blobStore.remove(c.userUuid, c.hash) && onRemoved) onRemoved(c.userUuid, c.hash);
            } catch (const InvalidAddressError&) {
                // A row with a malformed address has no file to delete.
            }
        }
        collected += candidates.size();
        if (candidates.size() < BlobTable::kGcStep) co_return collected;
        // Whatever waited for the loop goes before the next step.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

}  // namespace vex
