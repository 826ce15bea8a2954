#include "control/control_access.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/user_folders.h"

namespace vex {

std::optional<std::string> userControlSocketPath() {
    const auto runtime = runtimeFolder();
    if (!runtime) return std::nullopt;
    return (*runtime / "vex-storage" / "control.sock").string();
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
