#pragma once
// Blobs, one per (device, blob), addressed as
//   users/{user_id}/blobs/{h[0..2]}/{h[2..4]}/{h}
// Uploads are spooled under the storage folder's .tmp/{h}.{µs}.tmp and their
// hash checked; the verified bytes then go to the backend (blob_backend.h):
// files under the storage folder (the default) or objects in an S3-compatible
// bucket. Success is reported only once the backend has acknowledged them,
// and a blob that exists is complete and hashes to its name. Knows nothing of
// reference counts (MetaDb does). Must be used from the node loop; the
// blocking work runs on the offload pool. With a remote backend, every
// operation but blobPath may fail with BlobBackendUnavailable.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "storage/blob_backend.h"
#include "storage/blob_file.h"
#include "util/async.h"
#include "util/bytes.h"
#include "util/keyed_serializer.h"

namespace vex {

enum class PutOutcome { created, alreadyExists };

struct PutResult {
    PutOutcome outcome;
    std::int64_t size;
};

class BlobStore {
public:
    // Keeps root and makes it absolute (against the working directory) and
    // normalised. Creates nothing on disk. Without a backend, blobs are files
    // under root.
    explicit BlobStore(std::string root, std::shared_ptr<BlobBackend> backend = nullptr);

    BlobBackend& backend() { return *_backend; }
    const BlobBackend& backend() const { return *_backend; }
    const std::shared_ptr<BlobBackend>& sharedBackend() const { return _backend; }
    // The key of an address in the backend; InvalidAddressError as blobPath.
    std::string blobKey(const std::string& userUuid, const std::string& hash) const;

    const std::string& root() const { return _root; }
    const std::filesystem::path& rootAbs() const { return _rootAbs; }
    std::filesystem::path tmpDir() const { return _rootAbs / ".tmp"; }

    // Validates the address and builds the path; InvalidAddressError on a bad one.
    std::filesystem::path blobPath(const std::string& userUuid, const std::string& hash) const;

    // Checks the digest (IntegrityError), then the address, then stores atomically.
    // An existing file is never rewritten: the result is then alreadyExists.
    Task<PutResult> put(std::string userUuid, std::string hash, Bytes bytes);
    // The same for bytes whose SHA-256 the caller computed as they arrived
    // (a small upload held in memory). With the local backend, one job of
    // the sync pool writes, flushes and moves the file into place.
    Task<PutResult> putHashed(std::string userUuid, std::string hash, Bytes bytes, std::string actualDigestHex);

    // Adopts a spool file already streamed into tmpDir() whose SHA-256 the caller
    // computed while writing it: the same checks, order and outcomes as put.
    // The spool file is gone afterwards whatever the outcome.
    Task<PutResult> adoptSpool(std::string userUuid, std::string hash, std::filesystem::path spool,
                               std::string actualDigestHex, std::int64_t size);

    // A fresh spool file name in tmpDir() for an upload of hash (creates
    // tmpDir() the first time; a spool that finds it gone makes it again):
    // {hash}.{µs}.tmp, or {hash}.{µs}-{n}.tmp for a second name in the same µs.
    std::filesystem::path newSpoolPath(const std::string& hash) const;

    Task<bool> exists(std::string userUuid, std::string hash);
    // The blob's file opened for reading, or nullopt when there is none.
    Task<std::optional<BlobFile>> openBlobFile(std::string userUuid, std::string hash);
    // The "delete" operation: true if a blob was removed (durably: in a
    // folder, its directory is flushed before this returns), false if there
    // was none. Empty directories stay.
    Task<bool> remove(std::string userUuid, std::string hash);
    // Removes users/{user_id} with everything in it (nothing if it is
    // missing), durably.
    Task<void> deleteUserData(std::string userUuid);

    // Removes everything in tmpDir(). Called when a node starts: files left
    // there by a crash are unfinished writes, never data.
    void removeStaleSpoolFiles();

    // One in-loop queue per (user id, hash), shared by the upload, delete and
    // garbage-collection paths so that a row and its file stay in step.
    KeyedSerializer& addressLocks() { return _locks; }
    static std::string lockKey(const std::string& userUuid, const std::string& hash) { return userUuid + "/" + hash; }

private:
    std::filesystem::path _nextTmpPath(const std::string& hash) const;

    std::string _root;
    std::filesystem::path _rootAbs;
    std::shared_ptr<BlobBackend> _backend;
    KeyedSerializer _locks;
    // Temporary names issued so far in the current microsecond (loop only).
    mutable std::int64_t _lastTmpMicros = 0;
    mutable std::uint64_t _tmpSeq = 0;
    mutable bool _tmpDirMade = false;
};

}  // namespace vex
