/*
 * Copies blobs from one backend to another and empties a backend, working only through the
 * BlobBackend interface. For each listed object at a blob address the copy goes source, spool
 * file, target, then back from the target, and the hash in the object's name is compared twice:
 * before the target is touched and after it has stored the copy. Objects under other keys are
 * neither copied nor removed. Blobs are handled one after another, so at most one spool file of a
 * run exists at a time.
 */
#include "storage/blob_backend_migration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "storage/blob_store.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

// 1,048,576 bytes: the most of a blob that readHashed holds in memory, however large the blob is.
constexpr std::size_t kCopyChunk = 1 << 20;

bool allOf(const std::string& s, bool (*ok)(char)) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

// Reads the whole blob in pieces, handing each to piece in order; returns the
// SHA-256 of its bytes.
std::string readHashed(const BlobFile& file, const std::function<void(const std::uint8_t*, std::size_t)>& piece) {
    crypto::Sha256 hasher;
    std::vector<std::uint8_t> buf(kCopyChunk);
    // Only a read of 0 bytes ends the loop. A short read is normal, since offset moves on by what
    // was read; an empty blob never calls piece and gives the hash of no bytes.
    for (std::int64_t offset = 0;;) {
        const std::size_t n = file.readAt(offset, buf.data(), buf.size());
        if (n == 0) break;
        hasher.update(ByteView(buf.data(), n));
        piece(buf.data(), n);
        offset += static_cast<std::int64_t>(n);
    }
    return hasher.finishHex();
}

// Streams the blob into spool (flushed) and returns the SHA-256 of its bytes.
std::string spoolAndHash(const BlobFile& file, const fs::path& spool) {
    const int fd = ::open(spool.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("open", spool, std::error_code(errno, std::generic_category()));
    // Closes the descriptor when a read, a write or the flush throws, too.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string digest = readHashed(file, [&](const std::uint8_t* data, std::size_t n) {
        // write may take less than it was given: of 1,000 bytes with 600 taken, the next pass
        // sends 400 from data + 600. An interrupted call is repeated from the same place.
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw fs::filesystem_error("write", spool, std::error_code(errno, std::generic_category()));
            done += static_cast<std::size_t>(w);
        }
    });
    // storeSpool expects a spool file that is already flushed.
    if (::fsync(fd) != 0) throw fs::filesystem_error("fsync", spool, std::error_code(errno, std::generic_category()));
    return digest;
}

std::string hashOf(const BlobFile& file) {
    return readHashed(file, [](const std::uint8_t*, std::size_t) {});
}

}  // namespace

bool isBlobKey(const std::string& key) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(key)) parts.push_back(part.string());
    // The count comes first, as the indexes below rely on it. A trailing slash adds an empty
    // seventh part, so a folder's key is refused.
    if (parts.size() != 6 || parts[0] != "users" || parts[2] != "blobs") return false;
    const std::string& user = parts[1];
    const std::string& hash = parts[5];
    const bool userOk = !user.empty() && user.size() <= 128 && allOf(user, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    const bool hashOk =
        hash.size() == 64 && allOf(hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // The two folders must repeat the start of the hash: a hash beginning "ab12" belongs under
    // ab/12 and is refused anywhere else.
    return userOk && hashOk && parts[3] == hash.substr(0, 2) && parts[4] == hash.substr(2, 2);
}

Task<BlobMigrationReport> copyBlobs(BlobBackend& from, BlobBackend& to, fs::path spoolDir,
                                    std::function<void(const BlobMigrationReport&)> onBlob) {
    BlobMigrationReport report;
    fs::create_directories(spoolDir);
    auto lister = from.list();
    while (auto page = co_await lister->next()) {
        for (const BlobObject& object : *page) {
            if (!isBlobKey(object.key)) continue;
            const std::string hash = fs::path(object.key).filename().string();
            // Skipped blobs are reported through onBlob as well, with the running totals; objects
            // gone from the source count as neither copied nor skipped.
            if (co_await to.exists(object.key)) {
                ++report.skipped;
                if (onBlob) onBlob(report);
                continue;
            }
            auto opened = co_await from.open(object.key);
            if (!opened) continue;  // gone meanwhile
            // The closure shares ownership of the file, so the descriptor stays open for as long
            // as the offloaded job can read it.
            auto source = std::make_shared<BlobFile>(std::move(*opened));
            const fs::path spool = spoolDir / (hash + "." + std::to_string(nowMicros()) + ".migrate");
            // Runs at the end of each blob and on every throw below; the backend may already have
            // moved the file away.
            struct SpoolCleanup {
                fs::path p;
                ~SpoolCleanup() { files::removeQuietly(p); }
            } cleanup{spool};
            auto fill = [source, spool] { return spoolAndHash(*source, spool); };
            const std::string actual = co_await offload(std::move(fill));
            // Checked before storing, so a damaged source blob never reaches the target.
            if (actual != hash) throw IntegrityError(hash, actual);
            const std::int64_t size = static_cast<std::int64_t>(fs::file_size(spool));
            co_await to.storeSpool(object.key, spool, size, actual);

            // If the copy cannot be found again, copied stays empty, which cannot equal a hash of
            // 64 characters, and so counts as a mismatch.
            auto reopened = co_await to.open(object.key);
            std::string copied;
            if (reopened) {
                auto copy = std::make_shared<BlobFile>(std::move(*reopened));
                auto check = [copy] { return hashOf(*copy); };
                copied = co_await offload(std::move(check));
            }
            if (copied != hash) {
                // Left in place, the bad copy would pass the exists check of the next run and be
                // skipped as done.
                co_await to.remove(object.key);
                throw IntegrityError(hash, copied);
            }
            ++report.copied;
            if (onBlob) onBlob(report);
        }
    }
    co_return report;
}

Task<std::size_t> removeAllBlobs(BlobBackend& backend) {
    std::size_t removed = 0;
    for (;;) {
        // Removing while walking shifts a bucket's pages: walk again until nothing is left.
        auto lister = backend.list();
        std::size_t thisRound = 0;
        while (auto page = co_await lister->next()) {
            for (const BlobObject& object : *page) {
                if (!isBlobKey(object.key)) continue;
                // Counts actual removals only, so an object listed but already gone does not keep
                // the rounds going. If the first walk removes 5 and the second none, the result is
                // 5.
                if (co_await backend.remove(object.key)) ++thisRound;
            }
        }
        removed += thisRound;
        if (thisRound == 0) co_return removed;
    }
}

}  // namespace vex
