#pragma once
// The tray icon and its menu: "Показать окно", "Остановить сервер" or
// "Запустить сервер", a separator and "Выход". The menu is rebuilt whole on
// every sync. A primary click on the icon asks to show the window. Reports
// choices as signals; owns no node state. GUI thread only.
#include <QObject>

class QMenu;
class QSystemTrayIcon;

namespace vex::gui {

class TrayController : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kTooltip = "VEX Storage — личное хранилище";

    explicit TrayController(QObject* parent = nullptr);
    ~TrayController() override;

    // Icon, tooltip and the first menu; shows the icon.
    void init(bool serverRunning);
    // Rebuilds the menu when the server state differs from the one shown; nothing before init.
    void syncMenu(bool serverRunning);
    bool initialized() const { return _initialized; }
    QMenu* menu() const { return _menu; }
    QSystemTrayIcon* icon() const { return _icon; }

signals:
    void showWindowRequested();
    void toggleServerRequested();
    void quitRequested();

private:
    void _rebuildMenu(bool serverRunning);

    QSystemTrayIcon* _icon = nullptr;
    QMenu* _menu = nullptr;
    bool _initialized = false;
    bool _shownRunning = false;
};

}  // namespace vex::gui
