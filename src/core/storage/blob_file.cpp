/*
 * Reads an open blob at given offsets, either with positioned system calls on a descriptor or
 * through the remote reader when one is set. The calls leave the descriptor's file position alone,
 * so no read depends on an earlier one. Interrupted reads are retried.
 */
#include "storage/blob_file.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vex {

BlobFile::~BlobFile() {
    // A moved-from object holds -1, so the descriptor is closed only once.
    if (_fd >= 0) ::close(_fd);
}

std::int64_t BlobFile::size() const {
    if (_remote) return _remote->size();
    struct stat st {};
    if (::fstat(_fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    return static_cast<std::int64_t>(st.st_size);
}

std::size_t BlobFile::readAt(std::int64_t offset, std::uint8_t* buf, std::size_t len) const {
    if (_remote) return _remote->readAt(offset, buf, len);
    for (;;) {
        ssize_t n = ::pread(_fd, buf, len, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "pread");
    }
}

std::optional<std::size_t> BlobFile::readCachedAt(std::int64_t offset, std::uint8_t* buf, std::size_t len) const {
    if (_remote) return std::nullopt;
    iovec into{buf, len};
    for (;;) {
        ssize_t n = ::preadv2(_fd, &into, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // The bytes are not cached, or RWF_NOWAIT is not supported here; readAt can still fetch
        // them.
        if (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "preadv2");
    }
}

}  // namespace vex
