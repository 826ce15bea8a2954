// The authenticated handlers: blob upload, download, stat and delete, usage
// and self-revocation, with the quota and ownership rules and the audit rows.
#include <functional>
#include <iostream>
#include <optional>

#include "models/records.h"
#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "transport/byte_range.h"
#include "transport/ryx_handlers.h"
#include "transport/ryx_server_events.h"
#include "util/clock.h"
#include "util/errors.h"

namespace vex {

namespace {

bool isBlobHash(const std::string& hash) {
    if (hash.size() != 64) return false;
    for (char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The access time and the audit row of a download, queued for the next group
// commit of the database (BlobTable::touchLater): the owner still gets the
// bytes when they cannot be written (a full disk, a locked database).
template <class F>
void bookkeepRead(F write) {
    try {
        write();
    } catch (const std::exception& e) {
        std::cerr << "download bookkeeping failed: " << errorText(e) << std::endl;
    }
}

// The store that holds the blobs cannot be reached or refused: nothing was
// stored or read, the phone may try again later.
Reply unavailableReply(const BlobBackendUnavailable& e) {
    std::cerr << "blob store unavailable\n";
    (void)e;  // the reason goes to the status, not to the phone
    return errorReply(503, "unavailable", "blob store unavailable");
}

Reply storedReply(std::int64_t size) {
    boost::json::object body;
    body["ok"] = true;
    body["size"] = size;
    return jsonReply(200, body);
}

}  // namespace

bool RyxHandlers::_ownsUser(const std::optional<std::string>& userUuid,
                                const std::optional<SignatureHeaders>& headers) {
    return userUuid && headers && *userUuid == headers->nodeId && isValidNodeId(*userUuid);
}

bool RyxHandlers::_ownsBlob(const std::string& userUuid, const std::string& hash,
                                const std::optional<SignatureHeaders>& headers) {
    return _ownsUser(userUuid, headers) && isBlobHash(hash);
}

Reply RyxHandlers::_forbidden() { return errorReply(403, "forbidden", "resource owner mismatch"); }

void RyxHandlers::_audit(const std::string& op, const std::string& result, const std::string& userUuid,
                             const std::string& detail, const std::optional<std::string>& hash, std::int64_t size) {
    _db.audit().append(nowSeconds(), op, userUuid, hash, size, result, detail);
}

std::optional<std::string> RyxHandlers::_quotaExceeded(const std::string& userUuid, std::int64_t incoming) {
    const auto quota = _db.peers().quota(userUuid);
    const auto used = _db.blobs().userUsage(userUuid);
    if (quota && *quota > 0 && used.bytes + incoming > *quota) return std::string("per-user quota");
    return std::nullopt;
}

std::int64_t RyxHandlers::_effectiveQuotaBytes(const std::string& userUuid) {
    const auto quota = _db.peers().quota(userUuid);
    return quota && *quota > 0 ? *quota : 0;
}

// What is durable when the 200 of an upload leaves: the blob file's bytes
// (flushed before the rename), its directory entry (the directory flushed
// after the rename), and its row and audit row (committed, and the database's
// log synced, by the group commit). After a power cut the blob is readable and
// counted. In that order: the row is committed only after the file and its
// directory were flushed, so no crash leaves a row without its file. Uploads
// that finish together share the transaction and the log sync
// (Database::commitDurably, whose sync has a thread of its own), and their file
// and directory flushes run side by side on the sync pool (up to 64 at once); a
// group that fails answers none of its uploads with 200.
Task<Reply> RyxHandlers::_handlePut(const RyxRequest& request, std::string userUuid, std::string hash,
                                    RequestBody body) {
    try {
        _blobStore.blobKey(userUuid, hash);
    } catch (const InvalidAddressError& e) {
        co_return errorReply(400, "bad_request", e.detail);
    }

    // Held until the row is written, so that a delete or a collection of the
    // same blob cannot leave a row without its file or a file without its row.
    auto lock = co_await _blobStore.addressLocks().acquire(BlobStore::lockKey(userUuid, hash));
    // A revocation (with a wipe) may have come while this upload waited or
    // streamed; its device no longer stores anything.
    const auto stillPaired = [&] { return _db.peers().isPairedIdentity(userUuid, request.headers->pubkey); };
    const Reply notPaired = errorReply(401, "unauthorized", authResultName(AuthResult::notPaired));
    if (!stillPaired()) co_return notPaired;

    std::optional<BlobBackendUnavailable> unavailable;
    bool present = false;
    try {
        present = co_await _blobStore.exists(userUuid, hash);
    } catch (const BlobBackendUnavailable& e) {
        unavailable = e;
    }
    if (unavailable) co_return unavailableReply(*unavailable);
    if (present) {
        const auto stat = _db.blobs().stat(userUuid, hash);
        const std::int64_t size = stat ? stat->size : body.length;
        // The 200 promises the new reference. (Named first: GCC 12 destroys a
        // temporary inside a co_await expression twice.)
        std::function<void()> addReference = [&] { _db.blobs().insert(userUuid, hash, size, nowSeconds()); };
        co_await _db.database().commitDurably(std::move(addReference));
        co_return storedReply(size);
    }

    if (!body.spool && !body.held) {
        if (!body.noRoom) throw StateError("upload body was not spooled");
        // The specified answer for a full disk, given before the disk is
        // full: the reserve keeps the database able to commit.
        std::cerr << "upload refused: the storage file system would keep less than its free-space reserve\n";
        co_return errorReply(500, "internal", "internal server error");
    }

    if (auto reason = _quotaExceeded(userUuid, body.length)) {
        _audit(audit::opPut, audit::quotaExceeded, userUuid, *reason, hash, body.length);
        co_return errorReply(413, "quota_exceeded", *reason);
    }

    std::optional<PutResult> stored;
    std::string integrityText;
    try {
        if (body.held) {
            stored = co_await _blobStore.putHashed(userUuid, hash, std::move(body.bytes), body.digestHex);
        } else {
            // The blob store owns the spool file from here on, whatever the outcome.
            auto spoolPath = body.spool->release();
            stored = co_await _blobStore.adoptSpool(userUuid, hash, std::move(spoolPath), body.digestHex, body.length);
        }
    } catch (const IntegrityError& e) {
        integrityText = errorText(e);
    } catch (const BlobBackendUnavailable& e) {
        // No row: the store never acknowledged the bytes.
        unavailable = e;
    }
    if (unavailable) co_return unavailableReply(*unavailable);
    if (!stored) {
        _audit(audit::opPut, audit::integrity, userUuid, integrityText, hash, 0);
        co_return errorReply(422, "integrity", "sha256(body)!=hash: " + integrityText);
    }
    // The durable point of an upload: the blob file and its directory entry
    // were flushed by the blob store; the row and its audit row are committed
    // with the group's and become durable here, before the 200 that lets the
    // phone delete its copy. The pairing is looked at in the same transaction.
    bool recorded = false;
    std::function<void()> record = [&] {
        if (!stillPaired()) return;
        _db.blobs().insert(userUuid, hash, stored->size, nowSeconds());
        _audit(audit::opPut, audit::ok, userUuid, "", hash, stored->size);
        recorded = true;
    };
    std::exception_ptr failed;
    try {
        co_await _db.database().commitDurably(std::move(record));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // The group failed: no 200. If its transaction was rolled back, the
        // file this upload put in place has no row and goes, or a later start
        // would adopt it as stored. (A row that was committed but whose sync
        // failed keeps its file.)
        bool orphan = false;
        try {
            orphan = stored->outcome == PutOutcome::created && !_db.blobs().stat(userUuid, hash);
        } catch (const std::exception&) {
        }
        if (orphan) {
            try {
                co_await _blobStore.remove(userUuid, hash);
            } catch (const std::exception& e) {
                std::cerr << "upload cleanup failed: " << errorText(e) << std::endl;
            }
        }
        std::rethrow_exception(failed);
    }
    if (!recorded) {
        // Revoked while the file went into place: a wipe must not leave it behind.
        co_await _blobStore.remove(userUuid, hash);
        co_return notPaired;
    }
    if (stored->outcome == PutOutcome::created) _events.blobStored(userUuid, hash, stored->size);
    co_return storedReply(stored->size);
}

Task<Reply> RyxHandlers::_handleGetBlob(const RyxRequest& request, std::string userUuid, std::string hash) {
    std::shared_ptr<BlobFile> file;
    std::optional<BlobBackendUnavailable> unavailable;
    try {
        auto opened = co_await _blobStore.openBlobFile(userUuid, hash);
        if (opened) file = std::make_shared<BlobFile>(std::move(*opened));
    } catch (const InvalidAddressError&) {
        co_return errorReply(404, "not_found", "bad address");
    } catch (const BlobBackendUnavailable& e) {
        unavailable = e;
    }
    if (unavailable) co_return unavailableReply(*unavailable);
    if (!file) co_return errorReply(404, "not_found", "blob");

    const std::int64_t size = file->size();
    bookkeepRead([&] { _db.blobs().touchLater(userUuid, hash, nowSeconds()); });

    Reply reply;
    reply.download = true;
    if (request.range && !request.range->empty()) {
        const auto range = _parseByteRange(*request.range, size);
        if (!range) {
            reply.status = 416;
            reply.contentRange = "bytes */" + std::to_string(size);
            bookkeepRead(
                [&] { _db.audit().appendLater(nowSeconds(), audit::opGet, userUuid, hash, 0, audit::range); });
            co_return reply;
        }
        reply.status = 206;
        reply.offset = range->start;
        reply.length = range->end - range->start + 1;
        reply.contentRange = "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" +
                             std::to_string(size);
    } else {
        reply.status = 200;
        reply.length = size;
    }
    reply.file = std::move(file);
    // Audited before streaming: a transfer that breaks off still counts.
    bookkeepRead([&] { _db.audit().appendLater(nowSeconds(), audit::opGet, userUuid, hash, reply.length, audit::ok); });
    co_return reply;
}

Task<Reply> RyxHandlers::_handleStat(const RyxRequest&, std::string userUuid, std::string hash) {
    bool exists = false;
    std::optional<BlobBackendUnavailable> unavailable;
    try {
        exists = co_await _blobStore.exists(userUuid, hash);
    } catch (const InvalidAddressError&) {
        co_return errorReply(404, "not_found", "bad address");
    } catch (const BlobBackendUnavailable& e) {
        unavailable = e;
    }
    if (unavailable) co_return unavailableReply(*unavailable);
    if (!exists) co_return errorReply(404, "not_found", "blob");
    const auto stat = _db.blobs().stat(userUuid, hash);
    boost::json::object body;
    body["exists"] = true;
    body["size"] = stat ? stat->size : 0;
    co_return jsonReply(200, body);
}

Task<Reply> RyxHandlers::_handleDelete(const RyxRequest&, std::string userUuid, std::string hash) {
    bool removed = false;
    {
        auto lock = co_await _blobStore.addressLocks().acquire(BlobStore::lockKey(userUuid, hash));
        std::int64_t left = 0;
        // Durable before the file goes and before the 200: a power loss must
        // not bring back a present row whose file is gone.
        std::function<void()> dropReference = [&] { left = _db.blobs().decrementRef(userUuid, hash); };
        co_await _db.database().commitDurably(std::move(dropReference));
        if (left < 1) {
            try {
                removed = co_await _blobStore.remove(userUuid, hash);
                if (removed) _db.database().regainHeadroom();  // space came back
            } catch (const InvalidAddressError&) {
                // An id the blob store refuses has no file to delete.
            } catch (const BlobBackendUnavailable&) {
                // The deletion is recorded (the row waits as pending); the
                // collector removes the object once the store is back.
                std::cerr << "blob store unavailable: object left for the collector\n";
            }
        }
    }
    _audit(audit::opDelete, audit::ok, userUuid, "", hash, 0);
    if (removed) _events.blobDeleted(userUuid, hash);
    boost::json::object body;
    body["ok"] = true;
    co_return jsonReply(200, body);
}

Reply RyxHandlers::_handleUsage(const RyxRequest& request) {
    const std::string& userUuid = *request.queriedUserUuid;
    const auto sums = _db.blobs().userUsage(userUuid);
    Usage usage;
    usage.usedBytes = sums.bytes;
    usage.usedFiles = sums.files;
    usage.quotaBytes = _effectiveQuotaBytes(userUuid);
    return jsonReply(200, usage.toJson());
}

Reply RyxHandlers::_handleRevoke(const RyxRequest& request) {
    const std::string nodeId = request.headers->nodeId;
    _db.peers().revoke(nodeId);
    _audit(audit::opRevoke, audit::ok, nodeId, "self");
    _events.deviceRevoked(nodeId);
    boost::json::object body;
    body["ok"] = true;
    body["revoked"] = nodeId;
    return jsonReply(200, body);
}

}  // namespace vex
