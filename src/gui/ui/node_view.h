#pragma once
// What the screens render: the service's snapshot plus the two values the
// link derives for them (the computer's addresses and the pairing payload
// texts of the active code), and where the node runs. A plain value,
// copied from the node loop to the GUI thread in queued signals.
#include <QMetaType>
#include <optional>
#include <string>
#include <vector>

#include "control/web_page_control.h"
#include "models/storage_snapshot.h"

namespace vex::gui {

// Where the node behind the window runs. Only the shell looks at it: the
// screens show the snapshot alike either way.
enum class NodeReach {
    here,      // in this process: quitting the window stops it
    attached,  // in another process, reached over its control socket; it outlives the window
    stopped,   // that other node has gone away; the window waits for it to come back
    denied,    // a node runs but its socket refuses this user (accessGroup names the group to join)
};

struct NodeView {
    NodeReach reach = NodeReach::here;
    std::string accessGroup;  // with denied: the group whose members may manage the node
    StorageSnapshot snapshot;
    std::vector<std::string> addresses;        // non-loopback interface addresses, system order
    std::optional<std::string> qrPayload;      // payload with the QR secret; none without an active code
    std::optional<std::string> manualPayload;  // the same without the QR secret
    std::optional<WebPageStatus> webPage;      // the node's web page; none where the node serves no surfaces
};

}  // namespace vex::gui

Q_DECLARE_METATYPE(vex::gui::NodeView)
Q_DECLARE_METATYPE(vex::StorageUiPhase)
