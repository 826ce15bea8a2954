#pragma once
// The folder backend, the default: each object is a file under the storage
// folder at its key. A file is written through a flushed spool file renamed
// into place, then its directory is flushed, so a file that exists is
// complete. Quick checks (stat, open, unlink) run on the loop as they always
// did; writes and recursive deletes run offloaded.
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>

#include "storage/blob_backend.h"

namespace vex {

class LocalBlobBackend : public BlobBackend {
public:
    explicit LocalBlobBackend(std::filesystem::path rootAbs) : _rootAbs(std::move(rootAbs)) {}

    std::string kind() const override { return "local"; }
    Task<bool> storeSpool(std::string key, std::filesystem::path spool, std::int64_t size,
                          std::string sha256Hex) override;
    Task<bool> exists(std::string key) override;
    Task<std::optional<BlobFile>> open(std::string key) override;
    Task<bool> remove(std::string key) override;
    Task<void> removePrefix(std::string prefix) override;
    std::unique_ptr<BlobLister> list() override;

    std::filesystem::path pathOf(const std::string& key) const { return _rootAbs / key; }

private:
    // Makes dir (and missing ancestors) and flushes each entry into its
    // parent, unless its whole chain below the storage folder is known to be
    // on disk. A folder that exists is not enough: another upload may have
    // just made it and still be flushing it. Runs on the sync pool.
    void _ensureDurableDirectory(const std::filesystem::path& dir);
    // A removed tree's folders are no longer known to be on disk.
    void _forgetDirectoriesUnder(const std::filesystem::path& dir);

    std::filesystem::path _rootAbs;
    std::mutex _durableMutex;
    std::unordered_set<std::string> _durableDirs;  // folders whose entries are flushed, up to _rootAbs
};

}  // namespace vex
