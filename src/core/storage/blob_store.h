#pragma once
// Blob files under the storage folder, one per (device, blob):
//   users/{user_id}/blobs/{h[0..2]}/{h[2..4]}/{h}
// written atomically through .tmp/{h}.{µs}.tmp. A file that exists is complete
// and hashes to its name. Knows nothing of reference counts (MetaDb does).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/async.h"
#include "util/bytes.h"
#include "util/keyed_serializer.h"

namespace vex {

enum class PutOutcome { created, alreadyExists };

struct PutResult {
    PutOutcome outcome;
    std::int64_t size;
};

// An open blob file for streaming reads. Closes on destruction.
class BlobFile {
public:
    explicit BlobFile(int fd) : _fd(fd) {}
    BlobFile(BlobFile&& o) noexcept : _fd(o._fd) { o._fd = -1; }
    BlobFile& operator=(BlobFile&&) = delete;
    BlobFile(const BlobFile&) = delete;
    ~BlobFile();
    int fd() const { return _fd; }
    std::int64_t size() const;  // current length
    // Reads up to len bytes at offset; returns bytes read (0 at end). Throws on error.
    std::size_t readAt(std::int64_t offset, std::uint8_t* buf, std::size_t len) const;

private:
    int _fd;
};

class BlobStore {
public:
    explicit BlobStore(std::string root);

    const std::string& root() const { return _root; }
    const std::filesystem::path& rootAbs() const { return _rootAbs; }
    std::filesystem::path tmpDir() const { return _rootAbs / ".tmp"; }

    // Validates the address and builds the path; InvalidAddressError on a bad one.
    std::filesystem::path blobPath(const std::string& userUuid, const std::string& hash) const;

    // Checks the digest (IntegrityError), then the address, then stores atomically.
    Task<PutResult> put(std::string userUuid, std::string hash, Bytes bytes);

    // Adopts a spool file already streamed into tmpDir() whose SHA-256 the caller
    // computed while writing it: the same checks, order and outcomes as put.
    // The spool file is gone afterwards whatever the outcome.
    Task<PutResult> adoptSpool(std::string userUuid, std::string hash, std::filesystem::path spool,
                               std::string actualDigestHex, std::int64_t size);

    // A fresh spool file name in tmpDir() for an upload of hash (creates tmpDir()).
    std::filesystem::path newSpoolPath(const std::string& hash) const;

    Task<bool> exists(std::string userUuid, std::string hash);
    Task<std::optional<BlobFile>> openBlobFile(std::string userUuid, std::string hash);
    Task<bool> remove(std::string userUuid, std::string hash);  // the "delete" operation
    Task<void> deleteUserData(std::string userUuid);

    // Removes spool files left by a crash; they are never data.
    void removeStaleSpoolFiles();

    // One in-loop queue per (user id, hash), shared by the upload, delete and
    // garbage-collection paths so that a row and its file stay in step.
    KeyedSerializer& addressLocks() { return _locks; }
    static std::string lockKey(const std::string& userUuid, const std::string& hash) { return userUuid + "/" + hash; }

private:
    std::string _root;
    std::filesystem::path _rootAbs;
    KeyedSerializer _locks;
};

}  // namespace vex
