#include "control/control_access.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/errors.h"
#include "util/translation.h"
#include "util/user_folders.h"

namespace vex {

std::string fallbackControlFolder() {
    // Fixed under /tmp rather than $TMPDIR: a node and a client started from
    // different shells must still arrive at the same place.
    return "/tmp/vex-storage-" + std::to_string(::geteuid());
}

std::string userControlSocketPath() {
    if (const auto runtime = runtimeFolder()) return (*runtime / "vex-storage" / "control.sock").string();
    return fallbackControlFolder() + "/control.sock";
}

std::vector<std::string> defaultControlSockets() {
    std::vector<std::string> paths{userControlSocketPath()};
    // A node started where the session had no runtime folder is found from one that has it.
    const std::string fallback = fallbackControlFolder() + "/control.sock";
    if (paths.front() != fallback) paths.push_back(fallback);
    paths.emplace_back(kSystemControlSocket);
    return paths;
}

void checkFallbackFolder(const std::string& socketPath) {
    const std::string folder = std::filesystem::path(socketPath).parent_path().string();
    if (folder != fallbackControlFolder()) return;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw StateError(translatable("папка управляющего сокета недоступна: %1 (%2)", {folder, std::strerror(errno)}));
    }
    if (!S_ISDIR(st.st_mode)) throw StateError(translatable("не папка: %1", {folder}));
    if (st.st_uid != ::geteuid())
        throw StateError(translatable("папка управляющего сокета принадлежит другому пользователю: %1", {folder}));
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw StateError(translatable("папка управляющего сокета открыта другим пользователям (права %1, нужны "
                                      "0700): %2",
                                      {mode, folder}));
    }
}

bool peerAllowed(const PeerCredentials& peer, const PeerPolicy& policy) {
    if (peer.uid == 0 || peer.uid == policy.ownUid) return true;
    if (!policy.managingGroup) return false;
    const gid_t group = *policy.managingGroup;
    return peer.gid == group || std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

PeerCredentials peerCredentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        throw std::system_error(errno, std::generic_category(), "SO_PEERCRED");
    PeerCredentials peer{cred.uid, cred.gid, {}};
    // The kernel says how much room the list needs when it does not fit.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            peer.groups = std::move(groups);
            return peer;
        }
        if (errno != ERANGE) break;
        groups.resize(size / sizeof(gid_t) + 1);
    }
    // Without the list only the uid and the effective gid can be judged.
    return peer;
}

}  // namespace vex
