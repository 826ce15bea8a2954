#pragma once
// The file that an upload body streams into (under the storage folder's
// .tmp) while it arrives, and the body's SHA-256. The body is gathered in
// large pieces; a full piece is hashed and written off the loop while the
// next one fills, and handed to the disk's write-back at once. Every few
// pieces the file is also flushed to stable storage in the background, so
// that the blob store's fsync at the end finds little left. The file is
// created by the first write, off the loop, and removed when the spool goes,
// unless release() handed it to the blob store.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/async.h"
#include "util/bytes.h"
#include "util/crypto.h"

namespace vex {

class UploadSpool {
public:
    // Whether the file is flushed to stable storage while the body arrives:
    // a body that becomes a blob is; a body only passed on (the relay agent's
    // copy of an invoke) need not be.
    enum class FlushAhead { yes, no };
    // The memory a spool holds from its first byte until finish: the piece
    // that fills and the one being written.
    static constexpr std::size_t memoryBytes = 2 << 20;

    // The file at path is created (or truncated), readable and writable by
    // the owner only, by the first write job; a failure to create it is
    // thrown where a write error would be.
    explicit UploadSpool(std::filesystem::path path, FlushAhead flushAhead = FlushAhead::yes);
    ~UploadSpool();
    UploadSpool(const UploadSpool&) = delete;
    UploadSpool& operator=(const UploadSpool&) = delete;

    Task<void> write(ByteView data);
    // Writing in place: the free part of the current piece (never empty), to
    // be filled by the caller, then commit() with how much of it was filled
    // (at most its size). Saves a copy of every byte of a large upload.
    std::span<std::uint8_t> space();
    Task<void> commit(std::size_t filled);
    // Waits for the background work, writes what is buffered and closes the
    // file (all off the loop; the file exists afterwards, even for an empty
    // body) and lets go of the buffers; the SHA-256 of everything committed,
    // in hex. A write error of
    // any piece is thrown here at the latest. Nothing may be written after.
    Task<std::string> finish();
    // Stops writing: the hash of everything committed so far, for a body
    // that is read on without being kept. The file goes with the spool.
    Task<crypto::Sha256> abandon();
    // Hands the file over: it is no longer removed by this object.
    std::filesystem::path release();
    const std::filesystem::path& path() const { return _path; }

private:
    struct File;
    using Piece = std::shared_ptr<std::uint8_t[]>;
    Task<void> _flush();

    std::filesystem::path _path;
    // Shared with the jobs in flight: a spool dropped mid-upload (the peer
    // went away) leaves them to finish on their own; the last one closes it.
    std::shared_ptr<File> _file;
    Piece _filling, _spare;
    std::size_t _used = 0;
    std::uint64_t _written = 0;  // bytes handed to write jobs so far
    std::uint64_t _synced = 0;   // bytes handed over when the last background flush started
    std::optional<StartedJob> _writing;
    std::optional<StartedJob> _syncing;
    bool _released = false;
    const FlushAhead _flushAhead;
};

}  // namespace vex
