/*
 * Keeps a system tray icon and its context menu in step with three pieces of state: server
 * running, requests pending and whether quitting leaves the node. The setters for the last two may
 * be called before init(), which then shows the stored values; later calls redraw only on a
 * change. Clicks and menu choices go out as signals.
 */
#include "tray_controller.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

namespace vex::gui {

TrayController::TrayController(QObject* parent) : QObject(parent) {}

// The menu has no parent, as this object is not a widget, so it is deleted by hand; null before
// init() is harmless. The icon goes as a child.
TrayController::~TrayController() { delete _menu; }

void TrayController::init(bool serverRunning) {
    if (_initialized) return;
    _icon = new QSystemTrayIcon(this);
    _showPending();
    _menu = new QMenu;
    _rebuildMenu(serverRunning);
    _icon->setContextMenu(_menu);
    connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) emit showWindowRequested();
    });
    _icon->show();
    _initialized = true;
}

namespace {

// Returns the plain icon when the image fails to load, since a null pixmap cannot be painted on.
QIcon trayIcon(bool badge) {
    QPixmap base(QStringLiteral(":/assets/icons/tray.png"));
    if (!badge || base.isNull()) return QIcon(base);
    // An amber dot in the top right corner, ringed so it reads on light and dark panels.
    QPainter p(&base);
    p.setRenderHint(QPainter::Antialiasing);
    // For a 64-pixel image the dot is 26.88 wide, starts at x = 36.12 and has a 4-pixel ring.
    const qreal d = base.width() * 0.42;
    const QRectF dot(base.width() - d - 1, 1, d, d);
    p.setPen(QPen(QColor(0x10, 0x14, 0x1B), base.width() / 16.0));
    p.setBrush(QColor(0xFF, 0xB4, 0x3B));
    p.drawEllipse(dot);
    return QIcon(base);
}

}  // namespace

void TrayController::setPendingRequests(int n) {
    if (n == _pending) return;
    _pending = n;
    if (_initialized) _showPending();
}

void TrayController::_showPending() {
    _icon->setIcon(trayIcon(_pending > 0));
    QString tip = tooltip();
    if (_pending > 0) tip += tr(" · запросов: %n", nullptr, _pending);
    _icon->setToolTip(tip);
}

void TrayController::syncMenu(bool serverRunning) {
    // Views arrive every second; rebuilding an unchanged menu under the user's pointer would close it.
    if (_initialized && serverRunning != _shownRunning) _rebuildMenu(serverRunning);
}

QString TrayController::quitText(bool leavesNode) {
    return leavesNode ? tr("Закрыть окно (узел продолжит работу)") : tr("Выход");
}

void TrayController::setQuitLeavesNode(bool leaves) {
    if (leaves == _quitLeavesNode) return;
    _quitLeavesNode = leaves;
    // Passes the running state already shown, so only the quit entry changes.
    if (_initialized) _rebuildMenu(_shownRunning);
}

void TrayController::_rebuildMenu(bool serverRunning) {
    _shownRunning = serverRunning;
    // Deletes the old actions together with their connections, so a choice never emits twice.
    _menu->clear();
    QAction* show = _menu->addAction(tr("Показать окно"));
    connect(show, &QAction::triggered, this, &TrayController::showWindowRequested);
    QAction* toggle = _menu->addAction(serverRunning ? tr("Остановить сервер")
                                                     : tr("Запустить сервер"));
    connect(toggle, &QAction::triggered, this, &TrayController::toggleServerRequested);
    _menu->addSeparator()->setEnabled(false);
    QAction* quit = _menu->addAction(quitText(_quitLeavesNode));
    connect(quit, &QAction::triggered, this, &TrayController::quitRequested);
}

}  // namespace vex::gui
