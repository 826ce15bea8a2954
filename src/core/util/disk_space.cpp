/*
 * Asks statvfs for the size and free space of the file system that holds a path, and decides from
 * both whether a write of a given size still fits above the reserve.
 */
#include "util/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace vex {

std::optional<DiskSpace> diskSpace(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return DiskSpace{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                     static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

std::uint64_t uploadReserve(std::uint64_t total) {
    constexpr std::uint64_t kMaxReserve = 64ull << 20;
    return std::min(kMaxReserve, total / 100);
}

bool leavesReserve(const std::filesystem::path& path, std::uint64_t bytes) {
    const auto space = diskSpace(path);
    if (!space) return true;
    const std::uint64_t reserve = uploadReserve(space->total);
    // Comparing with the reserve first keeps the unsigned subtraction from wrapping. With 70 MiB
    // available and a 64 MiB reserve, up to 6 MiB may be written.
    return space->available >= reserve && space->available - reserve >= bytes;
}

}  // namespace vex
