#pragma once
// A body that the relay agent passes on from a file instead of memory: a
// request body spooled from an invoke (opened by its path), or a local
// response kept in an unnamed file in the spool folder, gone with its last
// descriptor. Reads that the page cache can answer are done on the loop; the
// rest, and every write, on the offload pool. Node loop only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "util/async.h"
#include "util/bytes.h"

namespace vex {

class RelayBodyFile {
public:
    // An empty file without a name in `folder` (created if missing); a name
    // is made and removed at once where the file system cannot create
    // unnamed files. Throws std::system_error.
    static Task<std::shared_ptr<RelayBodyFile>> createUnnamed(std::filesystem::path folder);
    // An existing file, for reading. Throws std::system_error.
    static Task<std::shared_ptr<RelayBodyFile>> openForReading(std::filesystem::path path);

    ~RelayBodyFile();
    RelayBodyFile(const RelayBodyFile&) = delete;
    RelayBodyFile& operator=(const RelayBodyFile&) = delete;

    // Adds bytes at the end. Throws std::system_error.
    Task<void> append(ByteView bytes);
    // Up to out.size() bytes from offset; 0 only at the end of the file.
    // Throws std::system_error.
    Task<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> out);
    std::uint64_t size() const { return _size; }

    explicit RelayBodyFile(int fd, std::uint64_t size) : _fd(fd), _size(size) {}

private:
    int _fd;
    std::uint64_t _size;
};

}  // namespace vex
