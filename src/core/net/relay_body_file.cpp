/*
 * Owns one file descriptor and moves blocking file calls off the loop through offload. Both
 * factories open the file in an offloaded job and wrap the descriptor, which the destructor
 * closes. append writes at _size and advances it afterwards, so each append must finish before the
 * next begins; readAt takes its own offset and changes no state.
 */
#include "net/relay_body_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/crypto.h"

namespace vex {

namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int createUnnamedIn(const std::filesystem::path& folder) {
    std::error_code ec;
    // The error is not examined here: a folder that could not be made shows up as a failed open
    // below.
    std::filesystem::create_directories(folder, ec);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // These codes can mean that the file system or kernel lacks O_TMPFILE; other errors are final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throwErrno("create relay body file");
    // No unnamed files here: a random name, removed as soon as it is open.
    const auto name = folder / ("relay-" + toHex(crypto::randomBytes(12)) + ".tmp");
    // O_EXCL makes the open fail on an existing name instead of sharing that file.
    fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno("create relay body file");
    ::unlink(name.c_str());
    return fd;
}

}  // namespace

Task<std::shared_ptr<RelayBodyFile>> RelayBodyFile::createUnnamed(std::filesystem::path folder) {
    auto create = [folder = std::move(folder)] { return createUnnamedIn(folder); };
    const int fd = co_await offload(std::move(create));
    co_return std::make_shared<RelayBodyFile>(fd, 0);
}

Task<std::shared_ptr<RelayBodyFile>> RelayBodyFile::openForReading(std::filesystem::path path) {
    auto open = [path = std::move(path)] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throwErrno("open relay body file");
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // close may overwrite errno, so the fstat error is kept first.
            const int saved = errno;
            ::close(fd);
            throw std::system_error(saved, std::generic_category(), "open relay body file");
        }
        return std::make_pair(fd, static_cast<std::uint64_t>(st.st_size));
    };
    const auto [fd, size] = co_await offload(std::move(open));
    co_return std::make_shared<RelayBodyFile>(fd, size);
}

// Running jobs hold only the descriptor number, so the object must outlive them.
RelayBodyFile::~RelayBodyFile() { ::close(_fd); }

Task<void> RelayBodyFile::append(ByteView bytes) {
    // The bytes stay the caller's until the job is done: the caller awaits it.
    auto write = [fd = _fd, data = bytes.data(), size = bytes.size(), offset = _size] {
        std::size_t done = 0;
        while (done < size) {
            // pwrite may take fewer bytes than asked, so each round resumes at done.
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno("write relay body file");
            }
            done += static_cast<std::size_t>(n);
        }
    };
    co_await offload(std::move(write));
    // Reached only after a complete write; after a failure the next append starts at the old end
    // and overwrites partial data.
    _size += bytes.size();
}

Task<std::size_t> RelayBodyFile::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    iovec iov{out.data(), out.size()};
    for (;;) {
        const ssize_t n = ::preadv2(_fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        // Zero means end of file only when there was room to read. A short count is returned as it
        // is, so callers continue from offset plus the count.
        if (n > 0 || (n == 0 && !out.empty())) co_return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        break;  // EAGAIN (not cached) or no RWF_NOWAIT here: read on the pool
    }
    auto read = [fd = _fd, data = out.data(), size = out.size(), offset] {
        for (;;) {
            const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throwErrno("read relay body file");
        }
    };
    co_return co_await offload(std::move(read));
}

}  // namespace vex
