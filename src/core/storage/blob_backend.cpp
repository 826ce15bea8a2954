/*
 * The default way to store a body held in memory: it becomes a flushed stage file, then takes the
 * same path as a large upload's spool.
 */
#include "storage/blob_backend.h"

#include "util/files.h"
#include "util/sync_pool.h"

namespace vex {

Task<bool> BlobBackend::storeBytes(std::string key, Bytes bytes, std::filesystem::path stage, std::string sha256Hex) {
    // Whatever happens below, the stage file does not outlive this call.
    struct StageCleanup {
        const std::filesystem::path& p;
        ~StageCleanup() { files::removeQuietly(p); }
    } cleanup{stage};
    const auto size = static_cast<std::int64_t>(bytes.size());
    // Captures by reference: both live in this coroutine's frame, which stays suspended until the
    // job is done.
    auto write = [&stage, &bytes] {
        std::filesystem::create_directories(stage.parent_path());
        files::writeFileSynced(stage, bytes);
    };
    co_await offloadSync(write);
    co_return co_await storeSpool(std::move(key), stage, size, std::move(sha256Hex));
}

}  // namespace vex
