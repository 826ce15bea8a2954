#pragma once
// Free space of the file system that holds a path, and the reserve that
// uploads must leave free there so that the metadata database can always
// commit (a read's bookkeeping, a delete) even when uploads fill the disk.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vex {

struct DiskSpace {
    std::uint64_t total = 0;      // bytes of the file system
    std::uint64_t available = 0;  // bytes an unprivileged writer may still use
};

// Absent when the file system cannot be asked (the caller then does not refuse).
std::optional<DiskSpace> diskSpace(const std::filesystem::path& path);

// 64 MiB or 1 % of the file system, whichever is smaller.
std::uint64_t uploadReserve(std::uint64_t total);

// Whether writing `bytes` more would still leave the reserve free. True when
// the file system cannot be asked.
bool leavesReserve(const std::filesystem::path& path, std::uint64_t bytes);

}  // namespace vex
