#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "storage/blob_backend.h"

namespace vex {

// An open blob for streaming reads: a local file (closed on destruction) or
// an object of a remote store read through a BlobReader.
class BlobFile {
public:
    explicit BlobFile(int fd) : _fd(fd) {}
    explicit BlobFile(std::unique_ptr<BlobReader> remote) : _fd(-1), _remote(std::move(remote)) {}
    BlobFile(BlobFile&& o) noexcept : _fd(o._fd), _remote(std::move(o._remote)) { o._fd = -1; }
    BlobFile& operator=(BlobFile&&) = delete;
    BlobFile(const BlobFile&) = delete;
    ~BlobFile();
    int fd() const { return _fd; }  // -1 for a remote object
    std::int64_t size() const;  // current length
    // Reads up to len bytes at offset; returns bytes read (0 at end). Throws on error.
    std::size_t readAt(std::int64_t offset, std::uint8_t* buf, std::size_t len) const;
    // The same, but only from the page cache: nothing when the bytes would
    // first have to come from the disk (or the file system cannot tell, or
    // the blob is remote).
    std::optional<std::size_t> readCachedAt(std::int64_t offset, std::uint8_t* buf, std::size_t len) const;

private:
    int _fd;
    std::unique_ptr<BlobReader> _remote;
};

}  // namespace vex
