/*
 * Takes an exclusive lock on a file in the storage folder and ties it to one descriptor that lives
 * as long as the object.
 */
#include "storage/storage_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/errors.h"
#include "util/files.h"

namespace vex {

namespace fs = std::filesystem;

StorageFolderLock::StorageFolderLock(const fs::path& folder) {
    files::createDirectoriesSynced(folder);
    const fs::path file = folder / fileName;
    // O_CLOEXEC keeps the descriptor out of programs this process executes, where an inherited
    // copy would hold the lock after this object is gone.
    _fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_fd < 0) throw fs::filesystem_error("open", file, std::error_code(errno, std::generic_category()));
    int rc;
    do {
        rc = ::flock(_fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return;
    // Saved at once, because close() may overwrite errno before it is examined.
    const int err = errno;
    ::close(_fd);
    _fd = -1;
    if (err == EWOULDBLOCK)
        throw StateError(translatable("папка хранилища %1 уже используется другим запущенным узлом хранилища; "
                                      "остановите его или выберите другую папку", {folder.string()}));
    throw fs::filesystem_error("flock", file, std::error_code(err, std::generic_category()));
}

StorageFolderLock::~StorageFolderLock() {
    if (_fd >= 0) ::close(_fd);  // closing the last descriptor releases the lock
}

}  // namespace vex
