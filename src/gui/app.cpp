/*
 * Runs the desktop window: it turns the views reported by a NodeLink into one phase screen, passes
 * the screens' requests back to the link, and decides how the window hides, closes and quits. A
 * view enters at _onView(), which stores it, picks the phase, and hands the view to the screens
 * that exist and the tray. _stack keeps the phase host at the bottom with opened pages above it,
 * and a change of phase drops those pages first. Quitting asks the link to shut down and ends in
 * _finishQuit(), reached either by the link's answer or by a timeout.
 */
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
#include "node_link.h"
#include "pairing_notifier.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "tray_controller.h"
#include "ui/activity_screen.h"
#include "ui/detached_view.h"
#include "ui/error_view.h"
#include "ui/peers_screen.h"
#include "ui/settings_screen.h"
#include "ui/storage_browser_screen.h"
#include "ui/home_screen.h"
#include "ui/key_dialogs.h"
#include "ui/loading_view.h"
#include "ui/setup_wizard_screen.h"

namespace vex::gui {

// The order matters: the stack and snack bar come first, and the notifier must exist before
// useLink(), which connects the link's pair requests to it. The loading screen stands until a view
// calls for another one.
StorageAppEntry::StorageAppEntry(NodeLink& link, QWidget* parent) : QMainWindow(parent) {
    systemTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    exitApp = [](int code) { QApplication::exit(code); };
    setWindowTitle(QStringLiteral("VEX Storage"));
    setObjectName(QStringLiteral("vexRoot"));
    // The snack bar floats above every screen; a stacked widget would hide it
    // from screen readers (they see only its current page), so it lives beside the stack.
    auto* central = new QWidget(this);
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    _stack = new QStackedWidget(central);
    centralLayout->addWidget(_stack);
    _phaseHost = new QStackedWidget(_stack);
    _stack->addWidget(_phaseHost);
    setCentralWidget(central);
    _snack = new VexSnackBar(central);

    _notifier = new PairingNotifier([this] { return !isVisible() || isMinimized(); }, this);
    _notifier->setFallback([this](const QString& title, const QString& text) {
        // The tray is created only once the node has been ready, so it is looked up when a message
        // is due, not when the fallback is set.
        if (_tray && _tray->icon()) _tray->icon()->showMessage(title, text, QSystemTrayIcon::Information);
    });
    connect(_notifier, &PairingNotifier::activated, this, &StorageAppEntry::showPairingRequests);
    useLink(link);
    _showPhase(PhaseScreen::loading);
}

// Attaches the window to a link, at construction or in place of an earlier one. The caller keeps
// ownership, and the link must stay alive while it is in use here. Screens already built need no
// rewiring, because their handlers read _link at the moment they run.
void StorageAppEntry::useLink(NodeLink& link) {
    const bool replacing = _link != nullptr;
    if (replacing) {
        // Drops every connection from the old link to the window, lambdas included, since those
        // were made with the window as their context. Without this a late signal from the old link
        // would still change the screens.
        _link->disconnect(this);
        _link->disconnect(_notifier);
    }
    _link = &link;
    connect(_link, &NodeLink::viewChanged, this, &StorageAppEntry::_onView);
    connect(_link, &NodeLink::defaultStoragePathReady, this, [this](const QString& path) {
        if (_wizard) _wizard->setDefaultStoragePath(path);
    });
    connect(_link, &NodeLink::pairingCodeIssued, this, [this] {
        if (_home) _home->openPairingDialog();
    });
    // The link has logged it; the person at the screen must see it too.
    connect(_link, &NodeLink::callFailed, this,
            [this](const QString&, const QString& message) { showFailure(message); });
    connect(_link, &NodeLink::serviceChanged, this, &StorageAppEntry::_reloadLists);
    connect(_link, &NodeLink::shutdownFinished, this, [this](bool ok, const QString&) { _finishQuit(ok ? 0 : 1); });
    connect(_link, &NodeLink::pairRequestCreated, _notifier, &PairingNotifier::requestCreated);
    // A replacement link has missed the show and hide events so far, so it is told the current
    // visibility. At construction the first show event does that.
    if (replacing) _updateViewsWanted();
}

void StorageAppEntry::initDesktopWindow(bool startHidden) {
    resize(820, 760);
    setMinimumSize(520, 620);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres the window within the area left free by panels. On a free area of 1920 by 1040
        // at the origin the centre is (959, 519), and taking off half of 820 by 760 puts the
        // corner at (549, 139).
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    // The flag must be set before _settleHiddenStart(), which does nothing without it. If no view
    // has arrived yet, _onView() brings the decision about later.
    _hiddenUntilPhaseKnown = startHidden;
    if (startHidden) _settleHiddenStart();
    else showWindow();
}

// Decides once whether a window started hidden may stay hidden. It runs after each view, and
// clearing the flag makes later calls return at once, so a window the user has since hidden is not
// brought back.
void StorageAppEntry::_settleHiddenStart() {
    if (!_hiddenUntilPhaseKnown || !_haveView) return;
    // Checked before the phase, because a denied node shows the detached screen whatever its
    // snapshot says, and the user has to see that.
    if (_view.reach == NodeReach::denied) {
        _hiddenUntilPhaseKnown = false;
        showWindow();
        return;
    }
    switch (_view.snapshot.phase) {
    // Nothing is decided yet: the flag stays set and the next view asks again.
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
    // Clears only the minimized bit, so a maximized window comes back maximized.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

QWidget* StorageAppEntry::currentPhaseScreen() const { return _phaseHost->currentWidget(); }

void StorageAppEntry::showFailure(const QString& message) {
    const QString text = tr("Ошибка: %1").arg(message);
    // The snack bar is part of the window and would go unseen while that is hidden or minimized,
    // so the tray icon speaks instead. With no tray yet, the snack bar is used all the same.
    if ((!isVisible() || isMinimized()) && _tray && _tray->icon()) {
        _tray->icon()->showMessage(QStringLiteral("VEX Storage"), text, QSystemTrayIcon::Warning);
        return;
    }
    _snack->showMessage(text);
}

void StorageAppEntry::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    _updateViewsWanted();
}

void StorageAppEntry::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    _updateViewsWanted();
}

void StorageAppEntry::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // A minimized window still counts as visible to Qt, so the change of state has to be watched
    // as well as the show and hide events.
    if (event->type() == QEvent::WindowStateChange) _updateViewsWanted();
}

void StorageAppEntry::_updateViewsWanted() { _link->setViewsWanted(isVisible() && !isMinimized()); }

// Puts a screen on top of the stack under its own app bar. The page becomes the parent of the
// screen and the bar the parent of the actions, so popScreen() frees all of them by deleting the
// page.
void StorageAppEntry::pushScreen(const QString& title, QWidget* screen, const QList<QWidget*>& actions) {
    auto* page = new QWidget(_stack);
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* bar = new VexAppBar(title, page);
    auto* back = makeIconButton("arrow_back", tr("Назад"), bar);
    connect(back, &QToolButton::clicked, this, &StorageAppEntry::popScreen);
    bar->setLeading(back);
    for (QWidget* a : actions) {
        a->setParent(bar);
        bar->addAction(a);
        // setParent() hides a widget, so each action has to be shown again.
        a->show();
    }
    col->addWidget(bar);
    screen->setParent(page);
    col->addWidget(screen, 1);
    _stack->addWidget(page);
    _stack->setCurrentWidget(page);
    // The keys go to the new screen; Tab then reaches its back arrow. (Left to
    // itself, Qt would put the focus, and its ring, on the first control.)
    page->setFocus(Qt::OtherFocusReason);
}

// Requests are approved or denied on the home screen, so the pages lying over it are closed before
// the window is raised.
void StorageAppEntry::showPairingRequests() {
    while (_stack->count() > 1) popScreen();
    showWindow();
}

void StorageAppEntry::popScreen() {
    // The phase host at index 0 is never popped. This also makes an extra close request harmless.
    if (_stack->count() <= 1) return;
    QWidget* top = _stack->widget(_stack->count() - 1);
    _stack->removeWidget(top);
    // The call often comes from a button inside this very page, so deletion waits until control is
    // back in the event loop.
    top->deleteLater();
    _stack->currentWidget()->setFocus(Qt::OtherFocusReason);
}

// The order of steps matters. The view is stored first because the helpers called below read
// _view, and the phase screen is built before the views are handed out, so a new screen gets its
// data at once.
void StorageAppEntry::_onView(const NodeView& view) {
    _view = view;
    _haveView = true;
    // With the node stopped or access denied, the phase in the snapshot is not consulted and the
    // detached screen takes precedence.
    const bool detached = view.reach == NodeReach::stopped || view.reach == NodeReach::denied;
    PhaseScreen screen = PhaseScreen::detached;
    if (!detached) {
        switch (view.snapshot.phase) {
        case StorageUiPhase::loading: screen = PhaseScreen::loading; break;
        case StorageUiPhase::onboarding: screen = PhaseScreen::onboarding; break;
        case StorageUiPhase::ready: screen = PhaseScreen::ready; break;
        case StorageUiPhase::error: screen = PhaseScreen::error; break;
        }
    }
    _showPhase(screen);
    if (_detached) _detached->setView(view);
    if (_home) _home->setView(view);
    if (_peers) _peers->setView(view);
    if (_settings) _settings->setView(view);
    if (_error) _error->setView(view);
    if (_tray) _tray->syncMenu(view.snapshot.serverRunning);
    // This may create the tray, which takes the server state in init(). The tray settings that
    // follow must come after it, or a new tray would lack them until the next view.
    _maybeInitTray();
    if (_tray) _tray->setQuitLeavesNode(view.reach != NodeReach::here);
    _notifier->update(view.snapshot.pendingRequests);
    if (_tray) _tray->setPendingRequests(int(view.snapshot.pendingRequests.size()));
    // Last, because a hidden start in the ready phase depends on whether the tray was just
    // created.
    _settleHiddenStart();
}

void StorageAppEntry::_showPhase(PhaseScreen phase) {
    // Views arrive repeatedly within one phase. Returning here keeps the current screen with what
    // was typed in it, and leaves the pages opened above it alone.
    if (_shownPhase == phase) return;
    _shownPhase = phase;
    // Screens of other phases go; a later return to a phase builds its screen afresh.
    while (_stack->count() > 1) popScreen();
    QWidget* old = _phaseHost->currentWidget();
    QWidget* next = nullptr;
    switch (phase) {
    case PhaseScreen::loading:
        next = _loading = new LoadingView(_phaseHost);
        break;
    case PhaseScreen::onboarding:
        next = _wizard = new SetupWizardScreen(_phaseHost);
        connect(_wizard, &SetupWizardScreen::finishRequested, this,
                [this](const QString& folder, bool localOnly) { _link->completeOnboarding(folder, localOnly); });
        // The answer comes back through defaultStoragePathReady, whose handler fills in _wizard,
        // so the wizard must be assigned before the request is made.
        _link->requestDefaultStoragePath();
        break;
    case PhaseScreen::ready:
        next = _home = new HomeScreen(_phaseHost);
        connect(_home, &HomeScreen::codeExpired, this, [this] { _link->clearExpiredPairCode(); });
        connect(_home, &HomeScreen::toggleServerRequested, this, [this] { _link->toggleServer(); });
        connect(_home, &HomeScreen::pairPhoneRequested, this, [this] { _link->issuePairingCode(); });
        connect(_home, &HomeScreen::approveRequested, this,
                [this](const QString& id) { _link->approvePairRequest(id); });
        connect(_home, &HomeScreen::denyRequested, this, [this](const QString& id) { _link->denyPairRequest(id); });
        connect(_home, &HomeScreen::pairingAfterOnboardingTaken, this, [this] { _link->clearPairingAfterOnboarding(); });
        connect(_home, &HomeScreen::peersRequested, this, &StorageAppEntry::openPeers);
        connect(_home, &HomeScreen::activityRequested, this, &StorageAppEntry::openActivity);
        connect(_home, &HomeScreen::storageBrowserRequested, this, &StorageAppEntry::openStorageBrowser);
        connect(_home, &HomeScreen::settingsRequested, this, &StorageAppEntry::openSettings);
        break;
    case PhaseScreen::detached:
        next = _detached = new DetachedView(_phaseHost);
        connect(_detached, &DetachedView::retryRequested, this, [this] { _link->init(); });
        connect(_detached, &DetachedView::startHereRequested, this, &StorageAppEntry::startHereRequested);
        break;
    case PhaseScreen::error:
        next = _error = new ErrorView(_phaseHost);
        connect(_error, &ErrorView::retryRequested, this, [this] { _link->init(); });
        connect(_error, &ErrorView::portChangeRequested, this, [this](int port) {
            // The node may answer after the phase has changed and this view is gone. The guarded
            // pointer turns null then, and the answer is dropped.
            QPointer<ErrorView> view = _error;
            _link->updatePort(port, {view.data(), [view](const std::optional<QString>& error) {
                                        if (view) view->portChangeFinished(error);
                                    }});
        });
        connect(_error, &ErrorView::importKeysRequested, this, [this](const QString& file, const QString& passphrase) {
            QPointer<ErrorView> view = _error;
            _link->importKeys(file, passphrase, {this, [view](const std::optional<QString>& error) {
                                                    if (view) view->keyActionFinished(error);
                                                }});
        });
        connect(_error, &ErrorView::recoverRequested, this, [this] {
            QPointer<ErrorView> view = _error;
            // Two callbacks: the report is shown as a notice over the window, while the outcome
            // goes to the error view if that still exists.
            _link->recoverFolder(
                [this](const QString& report) { showNotice(this, tr("Хранилище восстановлено"), report); },
                {this, [view](const std::optional<QString>& error) {
                     if (view) view->keyActionFinished(error);
                 }});
        });
        break;
    }
    _phaseHost->addWidget(next);
    _phaseHost->setCurrentWidget(next);
    // There is no old screen on the first call. Otherwise it goes only after the new one is
    // current, and through deleteLater(), since one of its own signals may have set off the
    // change.
    if (old) {
        _phaseHost->removeWidget(old);
        old->deleteLater();
    }
    if (_wizard && next == _wizard) _wizard->setFocus(Qt::OtherFocusReason);  // Enter works at once
}

void StorageAppEntry::openPeers() {
    auto* screen = new PeersScreen;
    _peers = screen;
    // Screens opened by hand get the stored view now; _onView() only reaches them with the next
    // one.
    screen->setView(_view);
    connect(screen, &PeersScreen::refreshRequested, this, [this] { _link->refresh(); });
    connect(screen, &PeersScreen::revokeRequested, this,
            [this](const QString& id, bool wipe) { _link->revokePeer(id, wipe); });
    connect(screen, &PeersScreen::closeRequested, this, &StorageAppEntry::popScreen);
    pushScreen(tr("Подключённые устройства"), screen, screen->appBarActions());
}

void StorageAppEntry::openActivity() {
    auto* screen = new ActivityScreen;
    _activity = screen;
    connect(screen, &ActivityScreen::refreshRequested, this, &StorageAppEntry::_reloadLists);
    connect(screen, &ActivityScreen::closeRequested, this, &StorageAppEntry::popScreen);
    pushScreen(tr("Журнал операций"), screen, screen->appBarActions());
    // Must follow the assignment of _activity, as _reloadLists() asks only for the lists whose
    // screens exist.
    _reloadLists();
}

void StorageAppEntry::openStorageBrowser() {
    auto* screen = new StorageBrowserScreen;
    _browser = screen;
    connect(screen, &StorageBrowserScreen::refreshRequested, this, &StorageAppEntry::_reloadLists);
    connect(screen, &StorageBrowserScreen::closeRequested, this, &StorageAppEntry::popScreen);
    pushScreen(tr("Содержимое хранилища"), screen, screen->appBarActions());
    _reloadLists();
}

void StorageAppEntry::openSettings() {
    auto* screen = new SettingsScreen;
    _settings = screen;
    screen->setView(_view);
    // Start at login belongs to the desktop session and not to the node's view, so the screen is
    // given a function to ask for it.
    screen->setStartAtLoginState(&autostart::isEnabled);
    screen->setRunner([this](const SettingsChange& c, SettingsScreen::Done done) { _runSetting(c, std::move(done)); });
    pushScreen(tr("Настройки"), screen);
}

// Fetches the journal and the stored blobs, each only while its screen is open. It serves the
// refresh buttons, the opening of either screen and the link's serviceChanged signal alike.
void StorageAppEntry::_reloadLists() {
    if (_activity)
        _link->listAudit(_activity, [s = _activity](std::vector<AuditEntry> entries) {
            // The screen may have been closed while the list was on its way.
            if (s) s->setEntries(entries);
        });
    if (_browser)
        _link->listStoredBlobs(_browser, [s = _browser](std::vector<StoredBlobMetadata> blobs) {
            if (s) s->setBlobs(blobs);
        });
}

void StorageAppEntry::_runSetting(const SettingsChange& c, std::function<void(const std::optional<QString>&)> done) {
    using Op = SettingsChange;
    // The completion is tied to the settings screen, or to the window when that screen is gone.
    QObject* receiver = _settings ? static_cast<QObject*>(_settings.data()) : this;
    NodeLink::Completion completion{receiver, std::move(done)};
    switch (c.op) {
    case Op::updateStoragePath: return _link->updateStoragePath(c.text, std::move(completion));
    case Op::setLocalOnly: return _link->setLocalOnly(c.flag, std::move(completion));
    case Op::setPairingPin: return _link->setPairingPin(c.text, std::move(completion));
    case Op::disablePairingPin: return _link->disablePairingPin(std::move(completion));
    case Op::setOpenPairing: return _link->setOpenPairing(c.flag, std::move(completion));
    case Op::setMinimizeToTray: return _link->setMinimizeToTray(c.flag, std::move(completion));
    case Op::updatePort: return _link->updatePort(c.port, std::move(completion));
    // The one case that does not go through the link: the result is known at once, so done is
    // called before this method returns.
    case Op::setStartAtLogin:
        // A file of this desktop session, not a node setting: written here, on the GUI thread.
        return completion.done(autostart::setEnabled(c.flag, QCoreApplication::applicationFilePath()));
    case Op::resetOnboarding: return _link->resetOnboarding(std::move(completion));
    case Op::checkBlobStore: return _link->checkBlobStore(c.blobStore, c.text, std::move(completion));
    case Op::saveBlobStore: return _link->saveBlobStore(c.blobStore, c.text, std::move(completion));
    case Op::exportKeys: return _link->exportKeys(c.text, c.secret, std::move(completion));
    }
}

// Creates the tray at most once, on the first view in the ready phase. It then stays through later
// phases, which is why the other methods test _tray and not the phase.
void StorageAppEntry::_maybeInitTray() {
    if (_tray || !_haveView || _view.snapshot.phase != StorageUiPhase::ready) return;
    _tray = new TrayController(this);
    connect(_tray, &TrayController::showWindowRequested, this, &StorageAppEntry::showWindow);
    connect(_tray, &TrayController::toggleServerRequested, this, [this] { _link->toggleServer(); });
    connect(_tray, &TrayController::quitRequested, this, &StorageAppEntry::quitApp);
    _tray->init(_view.snapshot.serverRunning);
    // Only pairing requests put messages on the tray icon.
    connect(_tray->icon(), &QSystemTrayIcon::messageClicked, this, &StorageAppEntry::showPairingRequests);
}

void StorageAppEntry::closeEvent(QCloseEvent* event) {
    event->ignore();  // the window itself never closes; the action below decides
    const bool minimizeToTray = _view.snapshot.settings.minimizeToTray;
    // The tray's availability is asked at each close, because the system tray can come and go
    // while the program runs.
    switch (closeAction(minimizeToTray, _tray != nullptr, systemTrayAvailable())) {
    case CloseAction::ignore: break;
    case CloseAction::hide: hide(); break;
    case CloseAction::minimize: showMinimized(); break;
    case CloseAction::quit: quitApp(); break;
    }
}

void StorageAppEntry::quitApp() {
    // Quit can be asked for again from the tray or by closing the window while the shutdown is
    // under way; only the first request counts.
    if (_quitting) return;
    _quitting = true;
    // A shutdown that never finishes must not leave the process hanging half-stopped.
    QTimer::singleShot(kShutdownTimeoutMs, this, [this] {
        std::fprintf(stderr, "shutdown failed: no answer after %d s\n", kShutdownTimeoutMs / 1000);
        _finishQuit(1);
    });
    // Started after the timer, so the time limit already covers this call. The link answers
    // through shutdownFinished, which leads to _finishQuit() with code 0 on success and 1 on
    // failure.
    _link->shutdownGracefully();
}

void StorageAppEntry::_finishQuit(int code) {
    // The link's answer and the timeout can both arrive; whichever is first sets the exit code.
    if (_exited) return;
    _exited = true;
    exitApp(code);
}

}  // namespace vex::gui
