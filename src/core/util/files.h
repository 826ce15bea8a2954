#pragma once
// File helpers with the durability the node promises: data is flushed
// before it is reported stored, and replacements are atomic.
#include <filesystem>

#include "util/bytes.h"

namespace vex::files {

namespace fs = std::filesystem;

// Closes the descriptor it holds (when valid) as it goes out of scope.
struct OwnedFd {
    explicit OwnedFd(int fd) : fd(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
    int fd;
};

// Reads a whole file; throws std::filesystem::filesystem_error.
Bytes readFile(const fs::path& path);

// Writes all of data to fd (retrying short writes); throws filesystem_error naming path.
void writeAll(int fd, ByteView data, const fs::path& path);

// Writes (replacing) and fsyncs a file, which ends up with exactly the given
// mode. Everything the node writes is private to the user unless asked otherwise.
void writeFileSynced(const fs::path& path, ByteView data, unsigned mode = 0600);

// Removes a file if it is there; failures are ignored (for clean-up that
// must not hide the error that led to it).
void removeQuietly(const fs::path& path);

// Flushes a directory entry change (create, rename, unlink) to disk.
void fsyncDirectory(const fs::path& dir);

// Creates a folder and its missing ancestors, flushing each new entry into its
// parent: without the folder's own entry a power loss takes everything inside
// with it, however well each file was flushed.
void createDirectoriesSynced(const fs::path& dir);

// Write a temporary sibling, fsync it, rename it over the target, fsync the directory.
void replaceFileAtomically(const fs::path& target, ByteView data, unsigned mode = 0600);

}  // namespace vex::files
