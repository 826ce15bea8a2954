#pragma once
// What the screens render: the service's snapshot plus the two values the
// bridge derives for them on the node loop (the computer's addresses, read
// once, and the pairing payload texts of the active code). A plain value,
// copied from the node loop to the GUI thread in queued signals.
#include <QMetaType>
#include <optional>
#include <string>
#include <vector>

#include "models/storage_snapshot.h"

namespace vex::gui {

struct NodeView {
    StorageSnapshot snapshot;
    std::vector<std::string> addresses;        // non-loopback interface addresses, system order
    std::optional<std::string> qrPayload;      // payload with the QR secret; none without an active code
    std::optional<std::string> manualPayload;  // the same without the QR secret
};

}  // namespace vex::gui

Q_DECLARE_METATYPE(vex::gui::NodeView)
Q_DECLARE_METATYPE(vex::StorageUiPhase)
