#include "transport/upload_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vex {

namespace {

// One write call per MiB keeps the system-call count low for large uploads.
constexpr std::size_t kBufferSize = 1 << 20;

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write upload spool");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

UploadSpool::UploadSpool(std::filesystem::path path) : _path(std::move(path)) {
    _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (_fd < 0) throw std::system_error(errno, std::generic_category(), "create upload spool");
    _buffer = std::make_unique<std::uint8_t[]>(kBufferSize);
}

UploadSpool::~UploadSpool() {
    if (_fd >= 0) ::close(_fd);
    if (!_released) ::unlink(_path.c_str());
}

Task<void> UploadSpool::write(ByteView data) {
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), kBufferSize - _used);
        std::memcpy(_buffer.get() + _used, data.data(), n);
        _used += n;
        data = data.subspan(n);
        if (_used == kBufferSize) co_await _flush();
    }
}

std::span<std::uint8_t> UploadSpool::space() { return {_buffer.get() + _used, kBufferSize - _used}; }

Task<void> UploadSpool::commit(std::size_t filled) {
    if (filled > kBufferSize - _used) throw std::logic_error("upload spool: more committed than there was room");
    _used += filled;
    if (_used == kBufferSize) co_await _flush();
}

Task<void> UploadSpool::_flush() {
    if (_used == 0) co_return;
    // A write can block on a busy disk; the loop must not. Write-back of the
    // piece starts at once (the call does not wait for it), so that the blob
    // store's fsync after the last piece has little left to do.
    co_await offload([fd = _fd, data = _buffer.get(), size = _used, offset = _written] {
        writeAll(fd, data, size);
        (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    });
    _written += _used;
    _used = 0;
}

Task<void> UploadSpool::finish() {
    co_await _flush();
    if (_fd >= 0) {
        const int fd = _fd;
        _fd = -1;
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close upload spool");
    }
}

std::filesystem::path UploadSpool::release() {
    _released = true;
    return _path;
}

}  // namespace vex
