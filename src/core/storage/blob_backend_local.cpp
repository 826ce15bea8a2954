#include "storage/blob_backend_local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "storage/blob_file.h"
#include "util/files.h"
#include "util/sync_pool.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kListPage = 1000;

[[noreturn]] void failErrno(const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

bool fileExists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw fs::filesystem_error("stat", p, ec);
    }
    return fs::exists(st);
}

void fsyncFile(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failErrno("open", p);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
        errno = err;
        failErrno("fsync", p);
    }
}

// Creates (or truncates) the file at stage with bytes and flushes it; makes
// its folder when that went.
void writeStage(const fs::path& stage, ByteView bytes) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd = ::open(stage.c_str(), flags, 0600);
    if (fd < 0 && errno == ENOENT) {
        fs::create_directories(stage.parent_path());
        fd = ::open(stage.c_str(), flags, 0600);
    }
    if (fd < 0) failErrno("create", stage);
    files::OwnedFd file{fd};
    files::writeAll(fd, bytes, stage);
    if (::fsync(fd) != 0) failErrno("fsync", stage);
    file.fd = -1;
    if (::close(fd) != 0) failErrno("close", stage);
}

// users/{user_id}/blobs/{aa}/{bb}/{hash}: the files four levels below users/.
class LocalLister : public BlobLister {
public:
    explicit LocalLister(fs::path rootAbs) : _rootAbs(std::move(rootAbs)) {}

    Task<std::optional<std::vector<BlobObject>>> next() override {
        if (!_started) {
            _started = true;
            std::error_code ec;
            if (!fs::is_directory(_rootAbs / "users", ec)) co_return std::nullopt;
            _it = fs::recursive_directory_iterator(_rootAbs / "users", fs::directory_options::skip_permission_denied);
        }
        std::vector<BlobObject> page;
        std::error_code ec;
        for (; _it != fs::recursive_directory_iterator() && page.size() < kListPage; ++_it) {
            if (_it.depth() >= 4) _it.disable_recursion_pending();
            if (_it.depth() != 4 || !_it->is_regular_file(ec)) continue;
            const fs::path& path = _it->path();
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;  // gone meanwhile
            page.push_back(BlobObject{path.lexically_relative(_rootAbs).generic_string(),
                                      static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)});
        }
        if (page.empty()) co_return std::nullopt;
        co_return page;
    }

private:
    fs::path _rootAbs;
    bool _started = false;
    fs::recursive_directory_iterator _it;
};

}  // namespace

Task<bool> LocalBlobBackend::storeSpool(std::string key, fs::path spool, std::int64_t, std::string) {
    const fs::path target = pathOf(key);
    // Mostly waiting for the disk, the look at the target included: one job
    // on the sync pool, where the flushes of uploads that finish together
    // run side by side. In order: the bytes, the entry in place, the entry's
    // directory; the caller commits the row only after that.
    co_return co_await offloadSync([&] {
        _ensureDurableDirectory(target.parent_path());
        // Another upload of the same blob may have put it there and still be
        // flushing its directory: flushing it here too makes it ours to rely on.
        if (fileExists(target)) {
            files::fsyncDirectory(target.parent_path());
            return false;
        }
        fsyncFile(spool);
        return _moveIntoPlace(spool, target);
    });
}

Task<bool> LocalBlobBackend::storeBytes(std::string key, Bytes bytes, fs::path stage, std::string) {
    const fs::path target = pathOf(key);
    // The whole store of a small body in one job on the sync pool, so that
    // an upload leaves the loop once: in order, the bytes, the entry in
    // place, the entry's directory; the caller commits the row after that.
    auto store = [&] {
        const fs::path dir = target.parent_path();
        try {
            // First, as a spool would be: it makes the storage folder when there is none yet.
            writeStage(stage, bytes);
            _ensureDurableDirectory(dir);
            // As storeSpool: a blob already there is flushed again, then ours.
            if (fileExists(target)) {
                files::removeQuietly(stage);
                files::fsyncDirectory(dir);
                return false;
            }
            return _moveIntoPlace(stage, target);
        } catch (...) {
            files::removeQuietly(stage);  // a half-written stage file is never data
            throw;
        }
    };
    co_return co_await offloadSync(store);
}

bool LocalBlobBackend::_moveIntoPlace(const fs::path& tmp, const fs::path& target) {
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec == std::errc::no_such_file_or_directory && fileExists(tmp)) {
        // A folder known to be there went behind our back: made again.
        _forgetAllDirectories();
        _ensureDurableDirectory(target.parent_path());
        ec.clear();
        fs::rename(tmp, target, ec);
    }
    if (ec) {
        if (fileExists(target)) {
            files::removeQuietly(tmp);
            return false;
        }
        throw fs::filesystem_error("rename", tmp, target, ec);
    }
    files::fsyncDirectory(target.parent_path());
    return true;
}

void LocalBlobBackend::_ensureDurableDirectory(const fs::path& dir) {
    {
        std::lock_guard lock(_durableMutex);
        if (_durableDirs.contains(dir.native())) return;
    }
    try {
        _makeDurableDirectories(dir);
    } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
        // An ancestor known to be there went behind our back: the whole chain again.
        _forgetAllDirectories();
        _makeDurableDirectories(dir);
    }
}

void LocalBlobBackend::_makeDurableDirectories(const fs::path& dir) {
    // The folders below the storage folder not yet known flushed, deepest first.
    std::vector<fs::path> unknown;
    {
        std::lock_guard lock(_durableMutex);
        for (fs::path d = dir; d != _rootAbs && d != d.parent_path(); d = d.parent_path()) {
            if (_durableDirs.contains(d.native())) break;
            unknown.push_back(d);
        }
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
        std::error_code ec;
        fs::create_directory(*it, ec);
        if (ec) throw fs::filesystem_error("mkdir", *it, ec);
        files::fsyncDirectory(it->parent_path());
        std::lock_guard lock(_durableMutex);
        _durableDirs.insert(it->native());
    }
}

void LocalBlobBackend::_forgetAllDirectories() {
    std::lock_guard lock(_durableMutex);
    _durableDirs.clear();
}

void LocalBlobBackend::_forgetDirectoriesUnder(const fs::path& dir) {
    const std::string top = dir.string();
    std::lock_guard lock(_durableMutex);
    _durableDirs.eraseIf([&](const std::string& d) {
        return d.starts_with(top) && (d.size() == top.size() || d[top.size()] == '/');
    });
}

Task<bool> LocalBlobBackend::exists(std::string key) { co_return fileExists(pathOf(key)); }

Task<std::optional<BlobFile>> LocalBlobBackend::open(std::string key) {
    const fs::path p = pathOf(key);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) co_return std::nullopt;
        failErrno("open", p);
    }
    co_return std::optional<BlobFile>(std::in_place, fd);
}

Task<bool> LocalBlobBackend::remove(std::string key) {
    const fs::path p = pathOf(key);
    if (::unlink(p.c_str()) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) co_return false;
        failErrno("unlink", p);
    }
    // Until its directory is flushed, a power loss brings the file back: a
    // deleted blob served again, or adopted as an orphan once its row is gone.
    fs::path dir = p.parent_path();
    co_await offload([&dir] { files::fsyncDirectory(dir); });
    co_return true;
}

Task<void> LocalBlobBackend::removePrefix(std::string prefix) {
    fs::path dir = pathOf(prefix);
    if (!dir.has_filename()) dir = dir.parent_path();
    const fs::path parent = dir.parent_path();
    co_await offload([&] {
        _forgetDirectoriesUnder(dir);
        if (fs::remove_all(dir) > 0) files::fsyncDirectory(parent);  // the wipe survives a power loss
    });
}

std::unique_ptr<BlobLister> LocalBlobBackend::list() { return std::make_unique<LocalLister>(_rootAbs); }

}  // namespace vex
