#pragma once
// Space kept back for the metadata database: a file of a few MiB in the
// storage folder (".vex-storage.headroom") that is given up the moment a
// database write fails for lack of space, so that the write, run again,
// succeeds. Uploads already leave a reserve free (util/disk_space.h); this
// covers a disk filled by something else, so that downloads, deletes (which
// free space) and a restart keep working. The file is made again when there
// is room. Node loop only; the file operations are small and synchronous.
#include <cstdint>
#include <filesystem>

namespace vex {

class DiskHeadroom {
public:
    static constexpr const char* fileName = ".vex-storage.headroom";
    static constexpr std::uint64_t size = 8ull << 20;

    explicit DiskHeadroom(std::filesystem::path root) : _file(std::move(root) / fileName) {}

    // Gives the space back to the file system: true when a file was removed.
    bool release();
    // Makes the file if it is missing and the file system keeps its upload
    // reserve besides. Failures only leave the file missing.
    void ensure();
    // Releases the file when the file system has less free space than it
    // holds: called before the database opens, which needs some space.
    void releaseIfTight();
    bool present() const;

private:
    std::filesystem::path _file;
};

}  // namespace vex
