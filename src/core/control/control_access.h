#pragma once
// Where the control socket lives and who may use it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vex {

// The system service's socket (its RuntimeDirectory).
inline constexpr const char* kSystemControlSocket = "/run/vex-storage/control.sock";

// $XDG_RUNTIME_DIR/vex-storage/control.sock, or absent when XDG_RUNTIME_DIR
// is unset or not absolute.
std::optional<std::string> userControlSocketPath();

// The credentials the kernel recorded for a connected peer (SO_PEERCRED and
// SO_PEERGROUPS): its effective uid and gid and its supplementary groups at
// the time it connected.
struct PeerCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Who is served: the node's own uid, root, and, when a managing group is set
// (the system service), a peer whose effective or supplementary groups
// include it. The groups are the peer process's own, as the kernel holds
// them, not a lookup in the user database: a user added to the group is
// served from a new login on, and one removed is no longer served by a
// process that dropped the group.
struct PeerPolicy {
    uid_t ownUid = 0;
    std::optional<gid_t> managingGroup;
};

bool peerAllowed(const PeerCredentials& peer, const PeerPolicy& policy);

// The peer of a connected Unix stream socket; throws SystemError when the
// kernel will not say.
PeerCredentials peerCredentials(int fd);

}  // namespace vex
