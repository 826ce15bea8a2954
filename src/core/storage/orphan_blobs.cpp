/*
 * Walks the backend's listing and settles each blob file that has no row. A key first has to pass
 * the cheaper tests: its shape, then a rebuild of the same key from its user and hash, then the
 * row lookup. Only what is left is opened and hashed off the loop. A match gets a row, a mismatch
 * is removed or moved aside, and each blob is finished before the next is looked at.
 */
#include "storage/orphan_blobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <system_error>
#include <vector>

#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashChunk = 1 << 20;

// Hashes the blob's bytes and compares with its name.
bool hashMatches(const BlobFile& file, const std::string& hash) {
    crypto::Sha256 hasher;
    std::vector<std::uint8_t> buf(kHashChunk);
    // Only a read of 0 bytes ends the loop; a short read just moves the offset on by what arrived.
    for (std::int64_t offset = 0;;) {
        const std::size_t n = file.readAt(offset, buf.data(), buf.size());
        if (n == 0) break;
        hasher.update(ByteView(buf.data(), n));
        offset += static_cast<std::int64_t>(n);
    }
    return hasher.finishHex() == hash;
}

// users/{user_id}/blobs/{aa}/{bb}/{hash} split into (user id, hash), or nothing.
std::optional<std::pair<std::string, std::string>> splitKey(const std::string& key) {
    const fs::path p(key);
    std::vector<std::string> parts;
    for (const auto& part : p) parts.push_back(part.string());
    // For users/u1/blobs/ab/cd/abcd12 the six parts give (u1, abcd12). The two folders between are
    // not compared with the hash here; the caller does that by rebuilding the key.
    if (parts.size() != 6 || parts[0] != "users" || parts[2] != "blobs") return std::nullopt;
    return std::make_pair(parts[1], parts[5]);
}

// Moves a blob out of the store into aside/key: a rename for the folder
// backend, else a synced copy of the object followed by its removal.
Task<void> setAside(BlobStore& blobStore, std::shared_ptr<BlobFile> file, const std::string& user,
                    const std::string& hash, const std::string& key, const fs::path& aside) {
    const fs::path target = aside / key;
    if (blobStore.backend().kind() == "local") {
        auto move = [from = blobStore.rootAbs() / key, target] {
            files::createDirectoriesSynced(target.parent_path());
            fs::rename(from, target);
            // A rename changes two folders, so both are synced, the one that gained the entry
            // first.
            files::fsyncDirectory(target.parent_path());
            files::fsyncDirectory(from.parent_path());
            return true;
        };
        co_await offload(std::move(move));
        co_return;
    }
    auto copy = [file, target] {
        files::createDirectoriesSynced(target.parent_path());
        files::OwnedFd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        if (out.fd < 0) throw fs::filesystem_error("open", target, std::error_code(errno, std::generic_category()));
        std::vector<std::uint8_t> buf(kHashChunk);
        for (std::int64_t offset = 0;;) {
            const std::size_t n = file->readAt(offset, buf.data(), buf.size());
            if (n == 0) break;
            files::writeAll(out.fd, ByteView(buf.data(), n), target);
            offset += static_cast<std::int64_t>(n);
        }
        // The object is removed only after the copy's bytes and its folder entry are synced. A
        // failure before that throws out of the copy and leaves the object in the store.
        if (::fsync(out.fd) != 0) throw fs::filesystem_error("fsync", target, std::error_code(errno, std::generic_category()));
        files::fsyncDirectory(target.parent_path());
        return true;
    };
    co_await offload(std::move(copy));
    co_await blobStore.remove(user, hash);
}

}  // namespace

Task<OrphanBlobReport> adoptOrphanBlobs(MetaDb& db, BlobStore& blobStore, std::optional<fs::path> asideFolder) {
    OrphanBlobReport report;
    auto lister = blobStore.backend().list();
    while (auto page = co_await lister->next()) {
        for (const BlobObject& object : *page) {
            const auto address = splitKey(object.key);
            if (!address) continue;
            const auto& [user, hash] = *address;
            try {
                // A file whose folders do not fit its hash yields another key here and is skipped,
                // since a row for (user, hash) would not lead to it.
                if (blobStore.blobKey(user, hash) != object.key) continue;
            } catch (const InvalidAddressError&) {
                continue;  // not a blob address: not ours to judge
            }
            if (db.blobs().stat(user, hash)) continue;

            auto opened = co_await blobStore.openBlobFile(user, hash);
            if (!opened) continue;  // gone meanwhile
            // Shared, so that the hashing closure and a later copy in setAside read through the
            // same open file.
            auto file = std::make_shared<BlobFile>(std::move(*opened));
            auto check = [file, hash] { return hashMatches(*file, hash); };
            const bool matches = co_await offload(std::move(check));
            if (matches) {
                // Size and time come from the listing entry, not from the bytes just hashed.
                db.blobs().insert(user, hash, object.size, object.mtime);
                ++report.adopted;
                report.adoptedBytes += object.size;
                report.owners.insert(user);
            } else if (asideFolder) {
                co_await setAside(blobStore, file, user, hash, object.key, *asideFolder);
                ++report.removed;
            } else {
                co_await blobStore.remove(user, hash);
                ++report.removed;
            }
        }
    }
    co_return report;
}

}  // namespace vex
