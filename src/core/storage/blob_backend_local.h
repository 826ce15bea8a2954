#pragma once
// The folder backend, the default: each object is a file under the storage
// folder at its key. A file is written through a flushed spool file renamed
// into place, then its directory is flushed, so a file that exists is
// complete. Quick checks (stat, open, unlink) run on the loop as they always
// did; writes and recursive deletes run offloaded.
#include <filesystem>
#include <mutex>
#include <string>

#include "storage/blob_backend.h"
#include "util/recent_set.h"

namespace vex {

class LocalBlobBackend : public BlobBackend {
public:
    explicit LocalBlobBackend(std::filesystem::path rootAbs) : _rootAbs(std::move(rootAbs)) {}

    std::string kind() const override { return "local"; }
    Task<bool> storeSpool(std::string key, std::filesystem::path spool, std::int64_t size,
                          std::string sha256Hex) override;
    // One job on the sync pool: the stage file written and flushed, moved
    // into place, its folder flushed.
    Task<bool> storeBytes(std::string key, Bytes bytes, std::filesystem::path stage, std::string sha256Hex) override;
    Task<bool> exists(std::string key) override;
    Task<std::optional<BlobFile>> open(std::string key) override;
    Task<bool> remove(std::string key) override;
    Task<void> removePrefix(std::string prefix) override;
    std::unique_ptr<BlobLister> list() override;

    std::filesystem::path pathOf(const std::string& key) const { return _rootAbs / key; }

private:
    // Makes dir (and missing ancestors) and flushes each entry into its
    // parent, unless it is known to be on disk (made or flushed by this
    // process): a known folder is not looked at again. A folder that exists
    // is not enough: another upload may have just made it and still be
    // flushing it. Runs on the sync pool.
    void _ensureDurableDirectory(const std::filesystem::path& dir);
    void _makeDurableDirectories(const std::filesystem::path& dir);
    // Moves a flushed file to target and flushes target's folder. False when
    // another upload of the same blob got there first (tmp is then removed).
    // A known folder that went behind our back is made again.
    bool _moveIntoPlace(const std::filesystem::path& tmp, const std::filesystem::path& target);
    // A removed tree's folders are no longer known to be on disk.
    void _forgetDirectoriesUnder(const std::filesystem::path& dir);
    void _forgetAllDirectories();

    // Folders known to be on disk, up to _rootAbs. A device's blobs spread
    // over 65,536 folders, so the set holds the recently used ones only (the
    // devices' upper folders among them, which every upload passes): about
    // 200 bytes each, 400 KiB at most. A forgotten folder costs an upload one
    // more flush of its parent, as after a restart.
    static constexpr std::size_t kKnownDirectories = 2048;

    std::filesystem::path _rootAbs;
    std::mutex _durableMutex;
    RecentSet _durableDirs{kKnownDirectories};  // guarded by _durableMutex
};

}  // namespace vex
