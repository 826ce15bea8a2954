#include "app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QScreen>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "autostart.h"
#include "pairing_notifier.h"
#include "service_bridge.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "tray_controller.h"
#include "services/storage_service.h"
#include "ui/activity_screen.h"
#include "ui/error_view.h"
#include "ui/peers_screen.h"
#include "ui/settings_screen.h"
#include "ui/storage_browser_screen.h"
#include "ui/home_screen.h"
#include "ui/loading_view.h"
#include "ui/setup_wizard_screen.h"

namespace vex::gui {

StorageAppEntry::StorageAppEntry(ServiceBridge& bridge, QWidget* parent) : QMainWindow(parent), _bridge(bridge) {
    systemTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    exitApp = [](int code) { QApplication::exit(code); };
    setWindowTitle(QStringLiteral("VEX Storage"));
    setObjectName(QStringLiteral("vexRoot"));
    _stack = new QStackedWidget(this);
    _phaseHost = new QStackedWidget(_stack);
    _stack->addWidget(_phaseHost);
    setCentralWidget(_stack);

    connect(&_bridge, &ServiceBridge::viewChanged, this, &StorageAppEntry::_onView);
    connect(&_bridge, &ServiceBridge::defaultStoragePathReady, this, [this](const QString& path) {
        if (_wizard) _wizard->setDefaultStoragePath(path);
    });
    connect(&_bridge, &ServiceBridge::pairingCodeIssued, this, [this] {
        if (_home) _home->openPairingDialog();
    });
    connect(&_bridge, &ServiceBridge::callFailed, this, [](const QString& op, const QString& message) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(op), qPrintable(message));
    });
    connect(&_bridge, &ServiceBridge::serviceChanged, this, &StorageAppEntry::_reloadLists);
    connect(&_bridge, &ServiceBridge::shutdownFinished, this, [this](bool ok, const QString& error) {
        if (!ok) std::fprintf(stderr, "shutdown failed: %s\n", qPrintable(error));
        _finishQuit(ok ? 0 : 1);
    });
    _notifier = new PairingNotifier([this] { return !isVisible() || isMinimized(); }, this);
    _notifier->setFallback([this](const QString& title, const QString& text) {
        if (_tray && _tray->icon()) _tray->icon()->showMessage(title, text, QSystemTrayIcon::Information);
    });
    connect(_notifier, &PairingNotifier::activated, this, &StorageAppEntry::showPairingRequests);
    _showPhase(StorageUiPhase::loading);
}

void StorageAppEntry::initDesktopWindow(bool startHidden) {
    resize(820, 760);
    setMinimumSize(520, 620);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    _hiddenUntilPhaseKnown = startHidden;
    if (startHidden) _settleHiddenStart();
    else showWindow();
}

void StorageAppEntry::_settleHiddenStart() {
    if (!_hiddenUntilPhaseKnown || !_haveView) return;
    switch (_view.snapshot.phase) {
    case StorageUiPhase::loading: return;
    case StorageUiPhase::ready:
        _hiddenUntilPhaseKnown = false;
        // Without a system tray a hidden window could not be reached again.
        if (!_tray || !systemTrayAvailable()) showMinimized();
        return;
    case StorageUiPhase::onboarding:
    case StorageUiPhase::error:
        // Nothing runs until the user acts: the window has to be seen.
        _hiddenUntilPhaseKnown = false;
        showWindow();
        return;
    }
}

void StorageAppEntry::showWindow() {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

QWidget* StorageAppEntry::currentPhaseScreen() const { return _phaseHost->currentWidget(); }

void StorageAppEntry::pushScreen(const QString& title, QWidget* screen, const QList<QWidget*>& actions) {
    auto* page = new QWidget(_stack);
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* bar = new VexAppBar(title, page);
    auto* back = makeIconButton("arrow_back", QStringLiteral("Назад"), bar);
    connect(back, &QToolButton::clicked, this, &StorageAppEntry::popScreen);
    bar->setLeading(back);
    for (QWidget* a : actions) {
        a->setParent(bar);
        bar->addAction(a);
        a->show();
    }
    col->addWidget(bar);
    screen->setParent(page);
    col->addWidget(screen, 1);
    _stack->addWidget(page);
    _stack->setCurrentWidget(page);
}

void StorageAppEntry::showPairingRequests() {
    while (_stack->count() > 1) popScreen();
    showWindow();
}

void StorageAppEntry::popScreen() {
    if (_stack->count() <= 1) return;
    QWidget* top = _stack->widget(_stack->count() - 1);
    _stack->removeWidget(top);
    top->deleteLater();
}

void StorageAppEntry::_onView(const NodeView& view) {
    _view = view;
    _haveView = true;
    _showPhase(view.snapshot.phase);
    if (_home) _home->setView(view);
    if (_peers) _peers->setView(view);
    if (_settings) _settings->setView(view);
    if (_error) _error->setMessage(view.snapshot.errorMessage);
    if (_tray) _tray->syncMenu(view.snapshot.serverRunning);
    _maybeInitTray();
    _notifier->update(view.snapshot.pendingRequests);
    if (_tray) _tray->setPendingRequests(int(view.snapshot.pendingRequests.size()));
    _settleHiddenStart();
}

void StorageAppEntry::_showPhase(StorageUiPhase phase) {
    if (_shownPhase == phase) return;
    _shownPhase = phase;
    // Screens of other phases go; a later return to a phase builds its screen afresh.
    while (_stack->count() > 1) popScreen();
    QWidget* old = _phaseHost->currentWidget();
    QWidget* next = nullptr;
    switch (phase) {
    case StorageUiPhase::loading:
        next = _loading = new LoadingView(_phaseHost);
        break;
    case StorageUiPhase::onboarding:
        next = _wizard = new SetupWizardScreen(_phaseHost);
        connect(_wizard, &SetupWizardScreen::finishRequested, this,
                [this](const QString& folder, bool localOnly) { _bridge.completeOnboarding(folder, localOnly); });
        _bridge.requestDefaultStoragePath();
        break;
    case StorageUiPhase::ready:
        next = _home = new HomeScreen(_phaseHost);
        connect(_home, &HomeScreen::tickRequested, &_bridge, &ServiceBridge::clearExpiredPairCode);
        connect(_home, &HomeScreen::refreshRequested, &_bridge, &ServiceBridge::refresh);
        connect(_home, &HomeScreen::toggleServerRequested, &_bridge, &ServiceBridge::toggleServer);
        connect(_home, &HomeScreen::pairPhoneRequested, &_bridge, &ServiceBridge::issuePairingCode);
        connect(_home, &HomeScreen::approveRequested, &_bridge, &ServiceBridge::approvePairRequest);
        connect(_home, &HomeScreen::denyRequested, &_bridge, &ServiceBridge::denyPairRequest);
        connect(_home, &HomeScreen::pairingAfterOnboardingTaken, &_bridge,
                &ServiceBridge::clearPairingAfterOnboarding);
        connect(_home, &HomeScreen::peersRequested, this, &StorageAppEntry::openPeers);
        connect(_home, &HomeScreen::activityRequested, this, &StorageAppEntry::openActivity);
        connect(_home, &HomeScreen::storageBrowserRequested, this, &StorageAppEntry::openStorageBrowser);
        connect(_home, &HomeScreen::settingsRequested, this, &StorageAppEntry::openSettings);
        break;
    case StorageUiPhase::error:
        next = _error = new ErrorView(_phaseHost);
        connect(_error, &ErrorView::retryRequested, &_bridge, &ServiceBridge::init);
        break;
    }
    _phaseHost->addWidget(next);
    _phaseHost->setCurrentWidget(next);
    if (old) {
        _phaseHost->removeWidget(old);
        old->deleteLater();
    }
}

void StorageAppEntry::openPeers() {
    auto* screen = new PeersScreen;
    _peers = screen;
    screen->setView(_view);
    connect(screen, &PeersScreen::refreshRequested, &_bridge, &ServiceBridge::refresh);
    connect(screen, &PeersScreen::revokeRequested, &_bridge, &ServiceBridge::revokePeer);
    connect(screen, &PeersScreen::closeRequested, this, &StorageAppEntry::popScreen);
    pushScreen(QStringLiteral("Подключённые устройства"), screen, screen->appBarActions());
}

void StorageAppEntry::openActivity() {
    auto* screen = new ActivityScreen;
    _activity = screen;
    connect(screen, &ActivityScreen::refreshRequested, this, &StorageAppEntry::_reloadLists);
    connect(screen, &ActivityScreen::closeRequested, this, &StorageAppEntry::popScreen);
    pushScreen(QStringLiteral("Журнал операций"), screen, screen->appBarActions());
    _reloadLists();
}

void StorageAppEntry::openStorageBrowser() {
    auto* screen = new StorageBrowserScreen;
    _browser = screen;
    connect(screen, &StorageBrowserScreen::refreshRequested, this, &StorageAppEntry::_reloadLists);
    connect(screen, &StorageBrowserScreen::closeRequested, this, &StorageAppEntry::popScreen);
    pushScreen(QStringLiteral("Содержимое хранилища"), screen, screen->appBarActions());
    _reloadLists();
}

void StorageAppEntry::openSettings() {
    auto* screen = new SettingsScreen;
    _settings = screen;
    screen->setView(_view);
    screen->setStartAtLoginState(&autostart::isEnabled);
    screen->setRunner([this](const SettingsChange& c, SettingsScreen::Done done) { _runSetting(c, std::move(done)); });
    pushScreen(QStringLiteral("Настройки"), screen);
}

void StorageAppEntry::_reloadLists() {
    if (_activity)
        _bridge.listAudit(_activity, [s = _activity](std::vector<AuditEntry> entries) {
            if (s) s->setEntries(entries);
        });
    if (_browser)
        _bridge.listStoredBlobs(_browser, [s = _browser](std::vector<StoredBlobMetadata> blobs) {
            if (s) s->setBlobs(blobs);
        });
}

void StorageAppEntry::_runSetting(const SettingsChange& c, std::function<void(const std::optional<QString>&)> done) {
    using Op = SettingsChange;
    ServiceBridge::AsyncJob job;
    const std::string text = c.text.toStdString();
    const bool flag = c.flag;
    const int port = c.port;
    QString name;
    switch (c.op) {
    case Op::updateStoragePath: name = "updateStoragePath"; job = [text](StorageService& s) { return s.updateStoragePath(text); }; break;
    case Op::setLocalOnly: name = "setLocalOnly"; job = [flag](StorageService& s) { return s.setLocalOnly(flag); }; break;
    case Op::setPairingPin: name = "setPairingPin"; job = [text](StorageService& s) { return s.setPairingPin(text); }; break;
    case Op::disablePairingPin: name = "disablePairingPin"; job = [](StorageService& s) { return s.disablePairingPin(); }; break;
    case Op::setOpenPairing: name = "setOpenPairing"; job = [flag](StorageService& s) { return s.setOpenPairing(flag); }; break;
    case Op::setMinimizeToTray: name = "setMinimizeToTray"; job = [flag](StorageService& s) { return s.setMinimizeToTray(flag); }; break;
    case Op::updatePort: name = "updatePort"; job = [port](StorageService& s) { return s.updatePort(port); }; break;
    case Op::setStartAtLogin:
        // A file of this desktop session, not a node setting: written here, on the GUI thread.
        return done(autostart::setEnabled(flag, QCoreApplication::applicationFilePath()));
    case Op::resetOnboarding: name = "resetOnboarding"; job = [](StorageService& s) { return s.resetOnboarding(); }; break;
    }
    QObject* receiver = _settings ? static_cast<QObject*>(_settings.data()) : this;
    _bridge.call(name, std::move(job), receiver, std::move(done));
}

void StorageAppEntry::_maybeInitTray() {
    if (_tray || !_haveView || _view.snapshot.phase != StorageUiPhase::ready) return;
    _tray = new TrayController(this);
    connect(_tray, &TrayController::showWindowRequested, this, &StorageAppEntry::showWindow);
    connect(_tray, &TrayController::toggleServerRequested, &_bridge, &ServiceBridge::toggleServer);
    connect(_tray, &TrayController::quitRequested, this, &StorageAppEntry::quitApp);
    _tray->init(_view.snapshot.serverRunning);
    // Only pairing requests put messages on the tray icon.
    connect(_tray->icon(), &QSystemTrayIcon::messageClicked, this, &StorageAppEntry::showPairingRequests);
}

void StorageAppEntry::closeEvent(QCloseEvent* event) {
    event->ignore();  // the window itself never closes; the action below decides
    const bool minimizeToTray = _view.snapshot.settings.minimizeToTray;
    switch (closeAction(minimizeToTray, _tray != nullptr, systemTrayAvailable())) {
    case CloseAction::ignore: break;
    case CloseAction::hide: hide(); break;
    case CloseAction::minimize: showMinimized(); break;
    case CloseAction::quit: quitApp(); break;
    }
}

void StorageAppEntry::quitApp() {
    if (_quitting) return;
    _quitting = true;
    // A shutdown that never finishes must not leave the process hanging half-stopped.
    QTimer::singleShot(kShutdownTimeoutMs, this, [this] {
        std::fprintf(stderr, "shutdown failed: no answer after %d s\n", kShutdownTimeoutMs / 1000);
        _finishQuit(1);
    });
    _bridge.shutdownGracefully();
}

void StorageAppEntry::_finishQuit(int code) {
    if (_exited) return;
    _exited = true;
    exitApp(code);
}

}  // namespace vex::gui
