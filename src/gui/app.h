#pragma once
// The root view: the one window ("VEX Storage", 820 × 760, at least
// 520 × 620, centred), the screen for the node's phase (loading, setup
// wizard, home, error), screens stacked above the home screen with a back
// arrow, the tray icon once the node has first been ready, the close button
// and the quit sequence. When the node runs in another process the quit
// sequence closes only the window, and a node that went away or refuses this
// user is shown in words instead of a phase. It shows what the node link reports and sends the
// user's actions to it; it never touches a core object. A failure of an
// action started on a screen is shown in the window's snack bar ("Ошибка: …"),
// or on the tray icon while the window is hidden. While the window is out of
// sight it asks the link for no views of stored blobs. GUI thread only.
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <optional>

#include "close_policy.h"
#include "ui/node_view.h"

class QStackedWidget;

namespace vex::gui {

struct SettingsChange;
class ActivityScreen;
class DetachedView;
class ErrorView;
class PeersScreen;
class SettingsScreen;
class StorageBrowserScreen;
class HomeScreen;
class LoadingView;
class NodeLink;
class VexSnackBar;
class SetupWizardScreen;
class PairingNotifier;
class TrayController;

class StorageAppEntry : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kShutdownTimeoutMs = 30000;

    explicit StorageAppEntry(NodeLink& link, QWidget* parent = nullptr);

    // Speaks to another link from now on (the node was replaced by one in
    // this process); link must outlive the window or be replaced first.
    void useLink(NodeLink& link);

    // Size, minimum size and centring on the primary screen; then show and
    // focus, unless started hidden: then the window waits for the node's
    // phase and stays in the tray when the node is set up (shown otherwise).
    void initDesktopWindow(bool startHidden = false);
    // Shows, raises and focuses the window (tray, second start).
    void showWindow();
    // Puts a screen above the current one, under an app bar with the title and a back arrow "Назад".
    // actions go to the app bar's right end.
    void pushScreen(const QString& title, QWidget* screen, const QList<QWidget*>& actions = {});
    // The screens above the home screen.
    void openPeers();
    void openActivity();
    void openStorageBrowser();
    void openSettings();
    void popScreen();
    // Back to the home screen, where waiting pairing requests are listed, and show the window.
    void showPairingRequests();

    // The quit sequence: shut the node down, then end the event loop with 0
    // (1 when the shutdown failed or did not finish in time).
    void quitApp();

    TrayController* tray() const { return _tray; }
    PairingNotifier* notifier() const { return _notifier; }
    QWidget* currentPhaseScreen() const;
    // The window's snack bar, where failures of on-screen actions are shown.
    VexSnackBar* snackBar() const { return _snack; }
    // "Ошибка: " and the message, where the person will see it.
    void showFailure(const QString& message);
    // Whether the desktop has a system tray; tests override it.
    std::function<bool()> systemTrayAvailable;
    // Ends the process's event loop; tests override it.
    std::function<void(int)> exitApp;

signals:
    // The person asks for a node in this process in place of the stopped one shown.
    void startHereRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _onView(const NodeView& view);
    // The screen at the bottom of the stack: the node's phase, or why there is no node to show.
    enum class PhaseScreen { loading, onboarding, ready, error, detached };
    void _showPhase(PhaseScreen screen);
    void _maybeInitTray();
    // Started hidden: once the phase is known, stay in the tray or show the window.
    void _settleHiddenStart();
    // Reads the lists of the open query screens again.
    void _reloadLists();
    void _runSetting(const SettingsChange& change, std::function<void(const std::optional<QString>&)> done);
    void _finishQuit(int code);
    void _updateViewsWanted();

    NodeLink* _link = nullptr;
    VexSnackBar* _snack = nullptr;
    NodeView _view;
    bool _haveView = false;
    bool _quitting = false;
    bool _exited = false;
    QStackedWidget* _stack;      // the phase screen at the bottom, pushed screens above
    QStackedWidget* _phaseHost;  // the screen of the current phase
    std::optional<PhaseScreen> _shownPhase;
    QPointer<LoadingView> _loading;
    QPointer<SetupWizardScreen> _wizard;
    QPointer<HomeScreen> _home;
    QPointer<ErrorView> _error;
    QPointer<DetachedView> _detached;
    QPointer<PeersScreen> _peers;
    QPointer<ActivityScreen> _activity;
    QPointer<StorageBrowserScreen> _browser;
    QPointer<SettingsScreen> _settings;
    TrayController* _tray = nullptr;
    PairingNotifier* _notifier = nullptr;
    bool _pairingAfterOnboardingTaken = false;
    bool _hiddenUntilPhaseKnown = false;
};

}  // namespace vex::gui
