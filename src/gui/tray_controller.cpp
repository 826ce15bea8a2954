#include "tray_controller.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace vex::gui {

TrayController::TrayController(QObject* parent) : QObject(parent) {}

TrayController::~TrayController() { delete _menu; }

void TrayController::init(bool serverRunning) {
    if (_initialized) return;
    _icon = new QSystemTrayIcon(QIcon(QStringLiteral(":/assets/icons/tray.png")), this);
    _icon->setToolTip(QString::fromUtf8(kTooltip));
    _menu = new QMenu;
    _rebuildMenu(serverRunning);
    _icon->setContextMenu(_menu);
    connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) emit showWindowRequested();
    });
    _icon->show();
    _initialized = true;
}

void TrayController::syncMenu(bool serverRunning) {
    // Views arrive every second; rebuilding an unchanged menu under the user's pointer would close it.
    if (_initialized && serverRunning != _shownRunning) _rebuildMenu(serverRunning);
}

void TrayController::_rebuildMenu(bool serverRunning) {
    _shownRunning = serverRunning;
    _menu->clear();
    QAction* show = _menu->addAction(QStringLiteral("Показать окно"));
    connect(show, &QAction::triggered, this, &TrayController::showWindowRequested);
    QAction* toggle = _menu->addAction(serverRunning ? QStringLiteral("Остановить сервер")
                                                     : QStringLiteral("Запустить сервер"));
    connect(toggle, &QAction::triggered, this, &TrayController::toggleServerRequested);
    _menu->addSeparator()->setEnabled(false);
    QAction* quit = _menu->addAction(QStringLiteral("Выход"));
    connect(quit, &QAction::triggered, this, &TrayController::quitRequested);
}

}  // namespace vex::gui
