#pragma once
// Blob files under the storage folder, one per (device, blob):
//   users/{user_id}/blobs/{h[0..2]}/{h[2..4]}/{h}
// written atomically through .tmp/{h}.{µs}.tmp: the bytes are flushed, renamed
// into place and the directory is flushed before success is reported. A file
// that exists is complete and hashes to its name. Knows nothing of reference
// counts (MetaDb does). Must be used from the node loop; the blocking file
// work runs on the offload pool.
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
    // The same, but only from the page cache: nothing when the bytes would
    // first have to come from the disk (or the file system cannot tell).
    std::optional<std::size_t> readCachedAt(std::int64_t offset, std::uint8_t* buf, std::size_t len) const;

private:
    int _fd;
};

class BlobStore {
public:
    // Keeps root and makes it absolute (against the working directory) and
    // normalised. Creates nothing on disk.
    explicit BlobStore(std::string root);

    const std::string& root() const { return _root; }
    const std::filesystem::path& rootAbs() const { return _rootAbs; }
    std::filesystem::path tmpDir() const { return _rootAbs / ".tmp"; }

    // Validates the address and builds the path; InvalidAddressError on a bad one.
    std::filesystem::path blobPath(const std::string& userUuid, const std::string& hash) const;

    // Checks the digest (IntegrityError), then the address, then stores atomically.
    // An existing file is never rewritten: the result is then alreadyExists.
    Task<PutResult> put(std::string userUuid, std::string hash, Bytes bytes);

    // Adopts a spool file already streamed into tmpDir() whose SHA-256 the caller
    // computed while writing it: the same checks, order and outcomes as put.
    // The spool file is gone afterwards whatever the outcome.
    Task<PutResult> adoptSpool(std::string userUuid, std::string hash, std::filesystem::path spool,
                               std::string actualDigestHex, std::int64_t size);

    // A fresh spool file name in tmpDir() for an upload of hash (creates tmpDir()):
    // {hash}.{µs}.tmp, or {hash}.{µs}-{n}.tmp for a second name in the same µs.
    std::filesystem::path newSpoolPath(const std::string& hash) const;

    Task<bool> exists(std::string userUuid, std::string hash);
    // The blob's file opened for reading, or nullopt when there is none.
    Task<std::optional<BlobFile>> openBlobFile(std::string userUuid, std::string hash);
    // The "delete" operation: true if a file was removed (durably: its
    // directory is flushed before this returns), false if there was none.
    // Empty directories stay.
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
    KeyedSerializer _locks;
    // Temporary names issued so far in the current microsecond (loop only).
    mutable std::int64_t _lastTmpMicros = 0;
    mutable std::uint64_t _tmpSeq = 0;
};

}  // namespace vex
