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
constexpr std::size_t kPieceSize = 1 << 20;
// A device cache flush costs about as much as the data written since the
// last one; flushing every 8 MiB while the body still arrives leaves only
// the tail for the fsync that makes the blob durable.
constexpr std::uint64_t kSyncEvery = 8 << 20;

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

// Waits for a job, if there is one, and forgets it; rethrows its error.
Task<void> settle(std::optional<StartedJob>& job) {
    if (!job) co_return;
    auto running = std::move(*job);
    job.reset();
    co_await running.wait();
}

}  // namespace

struct UploadSpool::File {
    explicit File(int fd) : fd(fd) {}
    ~File() { ::close(fd); }
    const int fd;
    // Updated by the write jobs, one at a time and in the body's order.
    crypto::Sha256 hasher;
};

UploadSpool::UploadSpool(std::filesystem::path path) : _path(std::move(path)) {
    const int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create upload spool");
    _file = std::make_shared<File>(fd);
    // Not zeroed: only the part an upload fills is ever touched, so a small
    // upload costs a page of this, not a MiB.
    _filling = std::make_shared_for_overwrite<std::uint8_t[]>(kPieceSize);
}

UploadSpool::~UploadSpool() {
    if (!_released) ::unlink(_path.c_str());
}

Task<void> UploadSpool::write(ByteView data) {
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), kPieceSize - _used);
        std::memcpy(_filling.get() + _used, data.data(), n);
        _used += n;
        data = data.subspan(n);
        if (_used == kPieceSize) co_await _flush();
    }
}

std::span<std::uint8_t> UploadSpool::space() { return {_filling.get() + _used, kPieceSize - _used}; }

Task<void> UploadSpool::commit(std::size_t filled) {
    if (filled > kPieceSize - _used) throw std::logic_error("upload spool: more committed than there was room");
    _used += filled;
    if (_used == kPieceSize) co_await _flush();
}

Task<void> UploadSpool::_flush() {
    if (_used == 0) co_return;
    // One piece is hashed and written at a time, in order; the one before
    // must be done before its buffer can take the next bytes.
    co_await settle(_writing);
    const auto loop = co_await asio::this_coro::executor;
    // Hashing takes most of an upload's CPU time and a write can block on a
    // busy disk; the loop does neither. Write-back of the piece starts at
    // once (the call does not wait for it).
    auto write = [file = _file, piece = _filling, size = _used, offset = _written] {
        file->hasher.update(ByteView(piece.get(), size));
        writeAll(file->fd, piece.get(), size);
        (void)::sync_file_range(file->fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                                SYNC_FILE_RANGE_WRITE);
    };
    _writing = StartedJob::start(loop, std::move(write));
    _written += _used;
    _used = 0;
    std::swap(_filling, _spare);
    if (!_filling) _filling = std::make_shared_for_overwrite<std::uint8_t[]>(kPieceSize);

    // At most one background flush at a time. Its error is not left behind:
    // the flush may be the one call that learns of a failed write-back.
    if (_syncing && _syncing->done()) co_await settle(_syncing);
    if (!_syncing && _written - _synced >= kSyncEvery) {
        _synced = _written;
        auto sync = [file = _file] {
            if (::fdatasync(file->fd) != 0)
                throw std::system_error(errno, std::generic_category(), "flush upload spool");
        };
        _syncing = StartedJob::start(loop, std::move(sync));
    }
}

Task<std::string> UploadSpool::finish() {
    co_await _flush();
    co_await settle(_writing);
    co_await settle(_syncing);
    auto file = std::move(_file);
    co_return file->hasher.finishHex();  // closes the file, now that no job holds it
}

Task<crypto::Sha256> UploadSpool::abandon() {
    try {
        co_await settle(_writing);
        co_await settle(_syncing);
    } catch (const std::system_error&) {
        // The file is being dropped; only the hash of the body still counts.
    }
    auto file = std::move(_file);
    file->hasher.update(ByteView(_filling.get(), _used));
    _used = 0;
    co_return std::move(file->hasher);
}

std::filesystem::path UploadSpool::release() {
    _released = true;
    return _path;
}

}  // namespace vex
