#pragma once
// One node per storage folder: an advisory lock (flock) on the file
// ".vex-storage.lock" inside the folder, held from before the node reads
// anything there until the lock object is destroyed. A second node on the
// same folder, in this process or another, fails to acquire it and must stop
// without touching the folder. The kernel drops the lock when the process
// ends, however it ends, so a crash never leaves the folder locked.
#include <filesystem>

namespace vex {

class StorageFolderLock {
public:
    static constexpr const char* fileName = ".vex-storage.lock";

    // Creates the folder if it is missing (durably), then the lock file (0600), and
    // takes the lock without waiting. Throws StateError with a message for
    // the user (naming the folder) when another node holds it, and the
    // file-system error when the folder or file cannot be created.
    explicit StorageFolderLock(const std::filesystem::path& folder);
    ~StorageFolderLock();
    StorageFolderLock(const StorageFolderLock&) = delete;
    StorageFolderLock& operator=(const StorageFolderLock&) = delete;

private:
    int _fd = -1;
};

}  // namespace vex
