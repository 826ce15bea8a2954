#pragma once
// The folder backend, the default: each object is a file under the storage
// folder at its key. A file is written through a flushed spool file renamed
// into place, then its directory is flushed, so a file that exists is
// complete. Quick checks (stat, open, unlink) run on the loop as they always
// did; writes and recursive deletes run offloaded.
#include <filesystem>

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
    std::filesystem::path _rootAbs;
};

}  // namespace vex
