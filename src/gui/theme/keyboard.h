#pragma once
// The keyboard habits every screen shares: Enter (Return or the keypad's)
// presses the focused push or tool button, as Space does; a key that no
// focused control uses goes on to the screen, which presses its primary
// button (the wizard, the dialogs). Installed once on the application by
// VexTheme::install. GUI thread only.
#include <QObject>

class QApplication;

namespace vex::gui {

class EnterPressesButtons : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    static void install(QApplication& app);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vex::gui
