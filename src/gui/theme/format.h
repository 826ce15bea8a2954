#pragma once
// The short texts every screen shows for sizes, times and keys. Pure
// functions of their argument; callable from any thread.
#include <QString>
#include <string>

#include "util/display_text.h"

namespace vex::gui {

using vex::formatBytes;
using vex::formatTimestamp;

// The piece after the first ":" cut to 11 characters and "…", or the piece
// itself when shorter; the whole text when it has no ":".
std::string peerFingerprint(const std::string& publicKeyText);

// The node's texts are UTF-8 std::string; the widgets take QString.
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace vex::gui
