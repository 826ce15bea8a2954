#include "storage/orphan_blobs.h"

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

namespace vex {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashChunk = 1 << 20;

// Hashes the blob's bytes and compares with its name.
bool hashMatches(const BlobFile& file, const std::string& hash) {
    crypto::Sha256 hasher;
    std::vector<std::uint8_t> buf(kHashChunk);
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
    if (parts.size() != 6 || parts[0] != "users" || parts[2] != "blobs") return std::nullopt;
    return std::make_pair(parts[1], parts[5]);
}

}  // namespace

Task<OrphanBlobReport> adoptOrphanBlobs(MetaDb& db, BlobStore& blobStore) {
    OrphanBlobReport report;
    auto lister = blobStore.backend().list();
    while (auto page = co_await lister->next()) {
        for (const BlobObject& object : *page) {
            const auto address = splitKey(object.key);
            if (!address) continue;
            const auto& [user, hash] = *address;
            try {
                if (blobStore.blobKey(user, hash) != object.key) continue;
            } catch (const InvalidAddressError&) {
                continue;  // not a blob address: not ours to judge
            }
            if (db.blobs().stat(user, hash)) continue;

            auto opened = co_await blobStore.openBlobFile(user, hash);
            if (!opened) continue;  // gone meanwhile
            auto file = std::make_shared<BlobFile>(std::move(*opened));
            auto check = [file, hash] { return hashMatches(*file, hash); };
            const bool matches = co_await offload(std::move(check));
            if (matches) {
                db.blobs().insert(user, hash, object.size, object.mtime);
                ++report.adopted;
            } else {
                co_await blobStore.remove(user, hash);
                ++report.removed;
            }
        }
    }
    co_return report;
}

}  // namespace vex
