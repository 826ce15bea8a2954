/*
 * Turns a user id and a content hash into a backend key and runs blob operations on the backend
 * under that key. Both upload paths first compare the computed digest with the claimed hash, then
 * build the key, which validates the address, and only then hand over the data. No method here
 * takes an address lock: a caller that must keep file and row in step holds one from
 * addressLocks() around the call. The state behind temporary names is unsynchronised, hence the
 * single loop.
 */
#include "storage/blob_store.h"

#include "storage/blob_backend_local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "util/clock.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/sync_pool.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

// Hashing a few KiB inline is cheaper than a trip to the pool.
constexpr std::size_t kInlineHashLimit = 64 * 1024;

// ^[A-Za-z0-9_\-]{1,128}$
bool isSafeUser(const std::string& s) {
    if (s.empty() || s.size() > 128) return false;
    // Explicit ASCII ranges do not depend on the locale, and they leave out the dot and slash that
    // could form "..".
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// ^[0-9a-f]{64}$
bool isHexHash(const std::string& s) {
    // Uppercase is refused, so one digest cannot name two different keys.
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Strictly below root: root's components are a proper prefix of p's.
bool isStrictlyInside(const fs::path& p, const fs::path& root) {
    // Compares whole components, not characters: /a/bc is not inside /a/b, and root itself does
    // not count as inside.
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (pi == p.end() || *pi != *ri) return false;
    }
    return pi != p.end();
}

}  // namespace

BlobStore::BlobStore(std::string root, std::shared_ptr<BlobBackend> backend)
    : _root(std::move(root)), _backend(std::move(backend)) {
    // Resolved once, so a later change of working directory does not move the store.
    fs::path abs = fs::absolute(fs::path(_root)).lexically_normal();
    // "/a/b/" normalises to "/a/b/"; keep the form without the trailing separator.
    if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
    _rootAbs = std::move(abs);
    if (!_backend) _backend = std::make_shared<LocalBlobBackend>(_rootAbs);
}

std::string BlobStore::blobKey(const std::string& userUuid, const std::string& hash) const {
    if (!isSafeUser(userUuid)) throw InvalidAddressError("bad user_id");
    if (!isHexHash(hash)) throw InvalidAddressError("bad hash");
    // Put together as text: every upload asks for it several times, and
    // path arithmetic (splitting, normalising) cost more than the rest of
    // the address checks together. Safe names and a hex hash have no
    // separator and no dot, so the key names a file below users/.
    std::string key;
    // 6 for "users/", 7 for "/blobs/", 6 for the two fan-out levels with their slashes. User u1
    // and a hash starting abcd give users/u1/blobs/ab/cd/abcd...
    key.reserve(6 + userUuid.size() + 7 + 6 + hash.size());
    key.append("users/").append(userUuid).append("/blobs/");
    key.append(hash, 0, 2).append("/").append(hash, 2, 2).append("/").append(hash);
    return key;
}

fs::path BlobStore::blobPath(const std::string& userUuid, const std::string& hash) const {
    fs::path p = _rootAbs / blobKey(userUuid, hash);
    if (!isStrictlyInside(p, _rootAbs)) throw InvalidAddressError("path escapes allowed_root");
    return p;
}

fs::path BlobStore::_nextTmpPath(const std::string& hash) const {
    std::int64_t us = nowMicros();
    std::string name = hash + "." + std::to_string(us);
    // Three names within microsecond 1000 end in .1000.tmp, .1000-1.tmp and .1000-2.tmp; a new
    // microsecond resets the counter.
    if (us == _lastTmpMicros) {
        name += "-" + std::to_string(++_tmpSeq);
    } else {
        _lastTmpMicros = us;
        _tmpSeq = 0;
    }
    return tmpDir() / (name + ".tmp");
}

fs::path BlobStore::newSpoolPath(const std::string& hash) const {
    if (!_tmpDirMade) {
        fs::create_directories(tmpDir());
        _tmpDirMade = true;
    }
    return _nextTmpPath(hash);
}

Task<PutResult> BlobStore::put(std::string userUuid, std::string hash, Bytes bytes) {
    // (No co_await inside ?: here: GCC 12 destroys such temporaries twice.)
    std::string actual;
    if (bytes.size() <= kInlineHashLimit) {
        actual = crypto::sha256Hex(bytes);
    } else {
        // The job may borrow bytes because this coroutine's frame holds them until the await
        // finishes.
        actual = co_await offload([&bytes] { return crypto::sha256Hex(bytes); });
    }
    co_return co_await putHashed(std::move(userUuid), std::move(hash), std::move(bytes), std::move(actual));
}

Task<PutResult> BlobStore::putHashed(std::string userUuid, std::string hash, Bytes bytes,
                                     std::string actualDigestHex) {
    if (actualDigestHex != hash) throw IntegrityError(hash, actualDigestHex);
    std::string key = blobKey(userUuid, hash);
    // Taken before bytes is moved from in the call below.
    const auto size = static_cast<std::int64_t>(bytes.size());
    const bool created =
        co_await _backend->storeBytes(std::move(key), std::move(bytes), _nextTmpPath(hash), std::move(actualDigestHex));
    co_return PutResult{created ? PutOutcome::created : PutOutcome::alreadyExists, size};
}

Task<PutResult> BlobStore::adoptSpool(std::string userUuid, std::string hash, fs::path spool,
                                      std::string actualDigestHex, std::int64_t size) {
    // Whatever happens below, the spool file does not outlive this call.
    struct SpoolCleanup {
        // Refers to the coroutine's own parameter, which outlives this local, so cleanup also runs
        // when a check below throws.
        const fs::path& p;
        ~SpoolCleanup() { files::removeQuietly(p); }
    } cleanup{spool};

    if (actualDigestHex != hash) throw IntegrityError(hash, actualDigestHex);
    std::string key = blobKey(userUuid, hash);
    // The spool path is passed without a move, since the cleanup still needs it.
    const bool created = co_await _backend->storeSpool(std::move(key), spool, size, std::move(actualDigestHex));
    co_return PutResult{created ? PutOutcome::created : PutOutcome::alreadyExists, size};
}

Task<bool> BlobStore::exists(std::string userUuid, std::string hash) {
    co_return co_await _backend->exists(blobKey(userUuid, hash));
}

Task<std::optional<BlobFile>> BlobStore::openBlobFile(std::string userUuid, std::string hash) {
    co_return co_await _backend->open(blobKey(userUuid, hash));
}

Task<bool> BlobStore::remove(std::string userUuid, std::string hash) {
    co_return co_await _backend->remove(blobKey(userUuid, hash));
}

Task<void> BlobStore::deleteUserData(std::string userUuid) {
    // blobKey is not involved here, so the id is checked directly. The closing slash in the prefix
    // keeps user ab from matching user abc.
    if (!isSafeUser(userUuid)) throw InvalidAddressError("bad user_id");
    co_await _backend->removePrefix("users/" + userUuid + "/");
}

void BlobStore::removeStaleSpoolFiles() {
    fs::path dir = tmpDir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        // No temporary folder yet means nothing to clear; other errors are thrown.
        if (ec == std::errc::no_such_file_or_directory) return;
        throw fs::filesystem_error("open directory", dir, ec);
    }
    for (const auto& entry : it) fs::remove_all(entry.path());
}

}  // namespace vex
