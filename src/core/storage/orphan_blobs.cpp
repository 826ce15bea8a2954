#include "storage/orphan_blobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

struct FileFacts {
    bool matches = false;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
};

// Hashes the file and compares with its name; the facts come from the same
// open descriptor as the bytes.
FileFacts inspect(const fs::path& path, const std::string& hash) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
    crypto::Sha256 hasher;
    std::vector<std::uint8_t> buf(kHashChunk);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("read", path, std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        hasher.update(ByteView(buf.data(), static_cast<std::size_t>(n)));
        total += n;
    }
    return FileFacts{hasher.finishHex() == hash, total, static_cast<std::int64_t>(st.st_mtime)};
}

}  // namespace

Task<OrphanBlobReport> adoptOrphanBlobs(MetaDb& db, BlobStore& blobStore) {
    OrphanBlobReport report;
    const fs::path users = blobStore.rootAbs() / "users";
    std::error_code ec;
    if (!fs::is_directory(users, ec)) co_return report;

    // users/{user_id}/blobs/{h[0..2]}/{h[2..4]}/{h}
    for (fs::recursive_directory_iterator it(users, fs::directory_options::skip_permission_denied), end; it != end;
         ++it) {
        if (it.depth() >= 4) it.disable_recursion_pending();
        if (it.depth() != 4 || !it->is_regular_file(ec)) continue;
        const fs::path path = it->path();
        const std::string hash = path.filename().string();
        const std::string user = path.parent_path().parent_path().parent_path().parent_path().filename().string();
        try {
            if (blobStore.blobPath(user, hash) != path) continue;
        } catch (const InvalidAddressError&) {
            continue;  // not a blob address: not ours to judge
        }
        if (db.statBlob(user, hash)) continue;

        auto check = [path, hash] { return inspect(path, hash); };
        const FileFacts facts = co_await offload(std::move(check));
        if (facts.matches) {
            db.insertBlob(user, hash, facts.size, facts.mtime);
            ++report.adopted;
        } else {
            auto drop = [path] { fs::remove(path); };
            co_await offload(std::move(drop));
            ++report.removed;
        }
    }
    co_return report;
}

}  // namespace vex
