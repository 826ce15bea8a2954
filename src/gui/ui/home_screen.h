#pragma once
// The home screen: server state with its switch (and the blobs' store when
// it cannot be reached), the three setup steps,
// shortcuts to the other screens, the pairing requests waiting for a
// decision, the button that opens the pairing dialog and the technical
// details. Renders the NodeView it is given, in place (a pressed button is
// never rebuilt under the pointer); every user action is a signal. Nothing
// runs on a timer except one single shot at the active code's expiry, which
// shows the code as gone and asks for it to be dropped (codeExpired).
// GUI thread only.
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "ui/node_view.h"
#include "ui/pairing_dialog.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace vex::gui {

class VexExpandableSection;
class VexPageIntro;
class VexSnackBar;
class VexSwitch;

// The relay's diagnostics lines: "Relay: подключён", "Relay: не настроен" or
// "Relay: нет связи — <reason>", then, when known, when it was last heard from.
QStringList relayDiagnostics(const StorageSnapshot& s);
// Whether phones away from home get through, with the reason when the relay
// is set up but down.
QString remoteAccessText(const StorageSnapshot& s);
// The status card's diagnostics text: port, mDNS, the relay's lines,
// discovery and, when there are addresses, the LAN URLs; one item a line, no
// final line break.
QString diagnosticsText(int port, bool mdns, const QStringList& relay, bool discovery,
                        const std::vector<std::string>& addresses);

class HomeScreen : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<std::int64_t()>;  // whole seconds since the epoch
    // Arms the screen's one timer: a single shot in inMs, or none (nullopt);
    // the shot calls expireCode(). Tests put their own in and call expireCode.
    using ExpiryTimer = std::function<void(std::optional<std::int64_t> inMs)>;

    explicit HomeScreen(QWidget* parent = nullptr);
    void setView(const NodeView& view);
    void setClock(Clock clock) { _clock = std::move(clock); }
    void setExpiryTimer(ExpiryTimer timer);
    // The active code's expiry has come: the pairing button reads "Подключить
    // телефон" again and codeExpired asks for the code to be dropped.
    void expireCode();
    // "1 устройство", "2 устройства", "5 устройств": the number of paired
    // devices in the language's plural form (the devices tile's description).
    static QString devicesText(int count);

    // Opens the pairing dialog on the current view (the caller has just issued a code).
    void openPairingDialog();
    PairingDialog* pairingDialog() const { return _dialog; }
    // Puts the text on the clipboard and shows "<label> скопировано".
    void copy(const QString& label, const QString& text);
    VexSnackBar* snackBar() const { return _snack; }

signals:
    void codeExpired();
    void toggleServerRequested();
    // Issue a fresh pairing code; the caller then calls openPairingDialog.
    void pairPhoneRequested();
    // The pairing dialog is about to open by itself right after the setup wizard.
    void pairingAfterOnboardingTaken();
    void approveRequested(const QString& requestId);
    void denyRequested(const QString& requestId);
    // The app bar's buttons and the quick-action cards.
    void storageBrowserRequested();
    void activityRequested();
    void settingsRequested();
    void peersRequested();

private:
    void _render();
    void _armExpiry();
    void _renderRequests(const std::vector<PendingPairRequest>& requests);
    bool _hasCode() const;
    void _showPairing();
    QWidget* _buildAppBar();
    QWidget* _buildSetupProgress();
    QWidget* _buildStatusCard();
    QWidget* _buildQuickActions();
    QWidget* _buildTechnical();

    NodeView _view;
    bool _haveView = false;
    bool _afterOnboardingHandled = false;
    Clock _clock;
    QTimer* _expiry;
    ExpiryTimer _expiryTimer;
    std::optional<std::int64_t> _armedFor;  // the expiry the timer is armed for

    QVBoxLayout* _column = nullptr;
    VexPageIntro* _intro = nullptr;
    bool _introPaired = false;
    // setup progress
    QLabel* _setupCount = nullptr;
    QProgressBar* _setupBar = nullptr;
    QLabel* _stepIcons[3] = {};
    QLabel* _stepTexts[3] = {};
    QPushButton* _showQr = nullptr;
    // status card
    QLabel* _dot = nullptr;
    QLabel* _statusTitle = nullptr;
    VexSwitch* _switch = nullptr;
    QWidget* _statusDetails = nullptr;
    QLabel* _mdnsText = nullptr;
    QLabel* _relayText = nullptr;
    QLabel* _diagnostics = nullptr;
    QWidget* _blobStoreProblem = nullptr;  // "хранилище S3 недоступно: …"
    QLabel* _blobStoreProblemText = nullptr;
    // quick actions
    QLabel* _devicesCount = nullptr;
    QLabel* _storageUsage = nullptr;
    // requests
    QWidget* _requests = nullptr;
    QVBoxLayout* _requestsColumn = nullptr;
    std::vector<std::string> _shownRequestIds;
    // pairing
    QLabel* _pairHeading = nullptr;
    QPushButton* _pairButton = nullptr;
    // technical
    QLabel* _folderValue = nullptr;
    QLabel* _fingerprintValue = nullptr;
    QLabel* _pubkeyValue = nullptr;

    QPointer<PairingDialog> _dialog;
    VexSnackBar* _snack = nullptr;
};

}  // namespace vex::gui
