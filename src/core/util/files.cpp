/*
 * Reads and writes files through POSIX descriptors and reports failures as filesystem_error with
 * the errno and the path. writeFileSynced flushes a file's contents and fsyncDirectory flushes the
 * entry that names it; replaceFileAtomically needs both, with the rename between them.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vex::files {
namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
[[noreturn]] void fail(const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

}  // namespace

OwnedFd::~OwnedFd() {
    if (fd >= 0) ::close(fd);
}

Bytes readFile(const fs::path& path) {
    OwnedFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) fail("open", path);
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            fail("read", path);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void writeAll(int fd, ByteView data, const fs::path& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path);
        }
        done += static_cast<std::size_t>(n);
    }
}

void writeFileSynced(const fs::path& path, ByteView data, unsigned mode) {
    OwnedFd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (f.fd < 0) fail("open", path);
    // A file left over from an earlier run keeps its old mode through O_TRUNC.
    // File systems without modes may refuse, which is harmless.
    (void)::fchmod(f.fd, mode);
    writeAll(f.fd, data, path);
    if (::fsync(f.fd) != 0) fail("fsync", path);
    // The descriptor is taken out of the guard so that close's result can be checked without the
    // destructor closing the same number again when fail throws.
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) fail("close", path);
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void fsyncDirectory(const fs::path& dir) {
    OwnedFd f{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (f.fd < 0) fail("open directory", dir);
    // fsync gives EINVAL for a descriptor that does not support syncing; that is tolerated for
    // directories.
    if (::fsync(f.fd) != 0 && errno != EINVAL) fail("fsync directory", dir);
}

void createDirectoriesSynced(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path d = fs::absolute(dir).lexically_normal(); !d.empty() && !fs::exists(d, ec);
         d = d.parent_path()) {
        missing.push_back(d);
        // The root is its own parent, so without this the walk up would not end.
        if (d == d.parent_path()) break;
    }
    // The list runs from the deepest folder up, so it is walked backwards: for a missing /a/b and
    // /a/b/c, /a/b is created first.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (fs::create_directory(*it)) fsyncDirectory(it->parent_path());
    }
}

void replaceFileAtomically(const fs::path& target, ByteView data, unsigned mode) {
    fs::path tmp = target;
    tmp += ".tmp";
    writeFileSynced(tmp, data, mode);
    // The data is already flushed at this point, so the target name does not come to refer to a
    // half-written file after a crash.
    fs::rename(tmp, target);
    fsyncDirectory(target.parent_path());
}

}  // namespace vex::files
