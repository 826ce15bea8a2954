#pragma once
// The tray icon and its menu: "Показать окно", "Остановить сервер" or
// "Запустить сервер", a separator and "Выход" ("Закрыть окно (узел продолжит
// работу)" when the node runs in another process and outlives the window). The menu is rebuilt whole on
// every sync. A primary click on the icon asks to show the window. Reports
// choices as signals; owns no node state. While pairing requests wait, the
// icon carries a badge and the tooltip counts them. GUI thread only.
#include <QObject>

class QMenu;
class QSystemTrayIcon;

namespace vex::gui {

class TrayController : public QObject {
    Q_OBJECT
public:
    // The icon's tooltip with no request waiting.
    static QString tooltip() { return tr("VEX Storage — личное хранилище"); }

    explicit TrayController(QObject* parent = nullptr);
    ~TrayController() override;

    // Icon, tooltip and the first menu; shows the icon.
    void init(bool serverRunning);
    // Rebuilds the menu when the server state differs from the one shown; nothing before init.
    void syncMenu(bool serverRunning);
    // Whether quitting leaves the node running (it runs in another process);
    // the last menu entry says so. Rebuilds the menu when this changes.
    void setQuitLeavesNode(bool leaves);
    static QString quitText(bool leavesNode);
    // The badge and "· запросов: N" in the tooltip while n > 0; the plain icon otherwise.
    void setPendingRequests(int n);
    int pendingRequests() const { return _pending; }
    bool initialized() const { return _initialized; }
    QMenu* menu() const { return _menu; }
    QSystemTrayIcon* icon() const { return _icon; }

signals:
    void showWindowRequested();
    void toggleServerRequested();
    void quitRequested();

private:
    void _rebuildMenu(bool serverRunning);
    void _showPending();

    QSystemTrayIcon* _icon = nullptr;
    QMenu* _menu = nullptr;
    bool _initialized = false;
    bool _shownRunning = false;
    bool _quitLeavesNode = false;
    int _pending = 0;
};

}  // namespace vex::gui
