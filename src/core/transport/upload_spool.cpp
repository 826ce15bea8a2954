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
constexpr std::size_t kPieceSize = UploadSpool::memoryBytes / 2;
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
    explicit File(std::filesystem::path path) : path(std::move(path)) {}
    ~File() {
        if (fd < 0) return;
        ::close(fd);
        if (dropped) ::unlink(path.c_str());
    }
    // Creates the file at the first write, on the thread of that write job:
    // creating a file allocates an inode, which the loop does not wait for.
    int open() {
        if (fd < 0) {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 && errno == ENOENT) {
                // Its folder went since the name was given (it is made once per process).
                std::error_code ec;
                std::filesystem::create_directories(path.parent_path(), ec);
                fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            }
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "create upload spool");
        }
        return fd;
    }
    const std::filesystem::path path;
    // Touched by the jobs, one at a time and in the body's order.
    int fd = -1;
    crypto::Sha256 hasher;
    // The spool went before the file was finished: the last job (or the
    // spool itself, when none runs) removes it.
    bool dropped = false;
};

UploadSpool::UploadSpool(std::filesystem::path path, FlushAhead flushAhead)
    : _path(std::move(path)), _flushAhead(flushAhead) {
    _file = std::make_shared<File>(_path);
    // Not zeroed: only the part an upload fills is ever touched, so a small
    // upload costs a page of this, not a MiB.
    _filling = std::make_shared_for_overwrite<std::uint8_t[]>(kPieceSize);
}

UploadSpool::~UploadSpool() {
    if (_released) return;
    // Gone before the answer that follows; a job still in flight that has
    // not yet created the file removes it when it ends.
    if (_file) _file->dropped = true;
    ::unlink(_path.c_str());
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
        const int fd = file->open();
        writeAll(fd, piece.get(), size);
        (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    };
    _writing = StartedJob::start(loop, std::move(write));
    _written += _used;
    _used = 0;
    std::swap(_filling, _spare);
    if (!_filling) _filling = std::make_shared_for_overwrite<std::uint8_t[]>(kPieceSize);

    // At most one background flush at a time. Its error is not left behind:
    // the flush may be the one call that learns of a failed write-back.
    if (_syncing && _syncing->done()) co_await settle(_syncing);
    if (_flushAhead == FlushAhead::yes && !_syncing && _written - _synced >= kSyncEvery) {
        _synced = _written;
        auto sync = [file = _file] {
            if (::fdatasync(file->fd) != 0)
                throw std::system_error(errno, std::generic_category(), "flush upload spool");
        };
        _syncing = StartedJob::start(loop, std::move(sync));
    }
}

Task<std::string> UploadSpool::finish() {
    // The last piece is written by the job that closes the file, without a
    // background job of its own: a small upload costs one trip off the loop.
    co_await settle(_writing);
    co_await settle(_syncing);
    auto file = std::move(_file);
    auto last = [file, piece = std::move(_filling), size = _used, offset = _written] {
        file->hasher.update(ByteView(piece.get(), size));
        const int fd = file->open();
        writeAll(fd, piece.get(), size);
        // Its write-back overlaps the signature check; the blob store's
        // flush then mostly waits for it.
        (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
        return file->hasher.finishHex();
    };
    _written += _used;
    _used = 0;
    _spare.reset();
    co_return co_await offload(std::move(last));  // the file closes with the job's last reference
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
    co_return std::move(file->hasher);  // the file goes with the spool
}

std::filesystem::path UploadSpool::release() {
    _released = true;
    return _path;
}

}  // namespace vex
