/*
 * Holds 8 MiB of disk in a file that can be deleted when space runs out. Whether that file exists
 * is the only state, looked up on disk each time, so calls may repeat in any order.
 */
#include "storage/disk_headroom.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <system_error>

#include "util/disk_space.h"

namespace vex {

namespace fs = std::filesystem;

bool DiskHeadroom::release() {
    if (::unlink(_file.c_str()) != 0) return false;
    std::cerr << "database headroom released: the storage file system is full\n";
    return true;
}

bool DiskHeadroom::present() const {
    std::error_code ec;
    return fs::exists(_file, ec);
}

void DiskHeadroom::ensure() {
    if (present() || !leavesReserve(_file.parent_path(), size)) return;
    // Built under a temporary name and renamed last, so the real name appears only once its blocks
    // are allocated and synced.
    const fs::path tmp = fs::path(_file) += ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Real blocks, not a hole: the point is that they can be given back.
    const bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), _file.c_str()) != 0) ::unlink(tmp.c_str());
}

void DiskHeadroom::releaseIfTight() {
    const auto space = diskSpace(_file.parent_path());
    if (space && space->available < size) release();
}

}  // namespace vex
