#pragma once
// The file that an upload body streams into (under the storage folder's
// .tmp) while it arrives. Writes are buffered in large pieces and done off
// the loop; each written piece is handed to the disk's write-back at once.
// The file is removed when the spool goes, unless release() handed it to the
// blob store. Flushing to stable storage (fsync) is the blob store's job.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "util/async.h"
#include "util/bytes.h"

namespace vex {

class UploadSpool {
public:
    // Creates (or truncates) the file, readable and writable by the owner only.
    explicit UploadSpool(std::filesystem::path path);
    ~UploadSpool();
    UploadSpool(const UploadSpool&) = delete;
    UploadSpool& operator=(const UploadSpool&) = delete;

    Task<void> write(ByteView data);
    // Writing in place: the free part of the current piece (never empty), to
    // be filled by the caller, then commit() with how much of it was filled
    // (at most its size). Saves a copy of every byte of a large upload.
    std::span<std::uint8_t> space();
    Task<void> commit(std::size_t filled);
    // Writes what is buffered and closes the file.
    Task<void> finish();
    // Hands the file over: it is no longer removed by this object.
    std::filesystem::path release();
    const std::filesystem::path& path() const { return _path; }

private:
    Task<void> _flush();
    std::filesystem::path _path;
    int _fd = -1;
    std::unique_ptr<std::uint8_t[]> _buffer;
    std::size_t _used = 0;
    std::uint64_t _written = 0;  // bytes written to the file so far
    bool _released = false;
};

}  // namespace vex
