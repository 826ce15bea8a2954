#pragma once
// Start at login: an XDG autostart entry for this program in
// $XDG_CONFIG_HOME/autostart/vex-storage.desktop (~/.config when the variable
// is unset or not absolute). The entry starts the program with --hidden, so a
// set-up node goes straight to the tray. GUI thread only.
#include <QString>
#include <optional>

namespace vex::gui::autostart {

QString entryPath();
// Whether an entry of ours is there and not marked hidden (the desktop's way to switch one off).
bool isEnabled();
// Writes (atomically) or removes the entry; the failure's text when that fails.
std::optional<QString> setEnabled(bool on, const QString& program);
// The entry that starts program with --hidden.
QString entryText(const QString& program);

}  // namespace vex::gui::autostart
