#pragma once
// What the window's close button does.
namespace vex::gui {

enum class CloseAction {
    ignore,    // minimize-to-tray is on but there is no tray icon yet: the window stays
    hide,      // hide to the tray; the node keeps running
    minimize,  // no system tray on this desktop: hiding would lose the window, so minimise it
    quit,      // minimize-to-tray is off: the quit sequence
};

constexpr CloseAction closeAction(bool minimizeToTray, bool trayExists, bool systemTrayAvailable) {
    if (!minimizeToTray) return CloseAction::quit;
    if (!trayExists) return CloseAction::ignore;
    if (!systemTrayAvailable) return CloseAction::minimize;
    return CloseAction::hide;
}

}  // namespace vex::gui
