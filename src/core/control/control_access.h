#pragma once
// Where the control socket lives and who may use it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vex {

// The system service's socket (its RuntimeDirectory).
inline constexpr const char* kSystemControlSocket = "/run/vex-storage/control.sock";

// Where a user's node keeps its control socket when the session has no
// runtime folder (sudo -i, su, cron, a container's shell): /tmp/vex-storage-UID.
// Node and client compute it the same way; it is trusted only while it is a
// folder of that user's own that nobody else may enter (as tmux does).
std::string fallbackControlFolder();

// $XDG_RUNTIME_DIR/vex-storage/control.sock, or control.sock in the fallback
// folder when XDG_RUNTIME_DIR is unset or not absolute.
std::string userControlSocketPath();

// Where a client looks for a node, in the order a node chooses its place:
// the user's runtime folder (when set), the fallback folder, the system
// service's socket.
std::vector<std::string> defaultControlSockets();

// Throws StateError in words when the fallback folder exists but is not a
// folder of this user's own with no access for anyone else; a missing folder
// passes. Other folders are not judged here.
void checkFallbackFolder(const std::string& socketPath);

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
