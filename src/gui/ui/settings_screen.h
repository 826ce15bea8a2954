#pragma once
// The settings: storage folder, local-only or relay, PIN and open pairing,
// minimise to tray, start at login, HTTP port and a restart of the setup. Renders the
// NodeView it is given; every change is handed to the runner (the app sends
// it to the storage service through the bridge) and answered through done on
// the GUI thread. While a change started here is running the list ignores
// input and a progress indicator shows. GUI thread only.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/node_view.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vex::gui {

class VexDialog;
class VexSnackBar;
class VexSwitch;
class VexTapArea;

// One change of the settings, as the service operation that makes it.
struct SettingsChange {
    enum Op {
        updateStoragePath,
        setLocalOnly,
        setPairingPin,
        disablePairingPin,
        setOpenPairing,
        setMinimizeToTray,
        setStartAtLogin,
        updatePort,
        resetOnboarding
    };
    Op op;
    QString text;  // folder or PIN
    bool flag = false;
    int port = 0;
};

// Whether text is an acceptable HTTP port: a decimal integer (optional sign) in 1024..65535.
std::optional<int> parsePort(const QString& text);

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    // done(error): no error on success, else the error's text.
    using Done = std::function<void(const std::optional<QString>& error)>;
    using Runner = std::function<void(const SettingsChange&, Done done)>;
    using FolderPicker = std::function<std::optional<QString>(QWidget*)>;

    explicit SettingsScreen(QWidget* parent = nullptr);
    ~SettingsScreen() override;
    void setView(const NodeView& view);
    void setRunner(Runner runner) { _runner = std::move(runner); }
    void setFolderPicker(FolderPicker picker) { _picker = std::move(picker); }
    // Whether the program starts at login (read on every render; off when unset).
    void setStartAtLoginState(std::function<bool()> state) { _startAtLoginState = std::move(state); }
    bool isBusy() const { return _busy; }
    VexSnackBar* snackBar() const { return _snack; }

    // The controls' actions (also what tests call).
    void pickFolder();
    void setOpenPairing(bool value);
    VexDialog* configurePin();
    void savePort();
    void resetOnboardingAsked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Failures show as "Ошибка: …"; onSuccess runs only after a success.
    void _run(const SettingsChange& change, std::function<void()> onSuccess = {});
    void _setBusy(bool busy);
    void _render();
    QWidget* _switchLine(const QString& icon, const QColor& iconColor, const QString& title, const QString& line,
                         VexSwitch** out);

    NodeView _view;
    Runner _runner;
    FolderPicker _picker;
    std::function<bool()> _startAtLoginState;
    bool _busy = false;
    bool _portInitialised = false;

    QWidget* _body = nullptr;
    QLabel* _folder = nullptr;
    VexTapArea* _localOnly = nullptr;
    VexTapArea* _relay = nullptr;
    QLabel* _localOnlyMark = nullptr;
    QLabel* _relayMark = nullptr;
    QLabel* _pinTitle = nullptr;
    QPushButton* _pinOff = nullptr;
    QPushButton* _pinSet = nullptr;
    VexSwitch* _openPairing = nullptr;
    VexSwitch* _tray = nullptr;
    VexSwitch* _startAtLogin = nullptr;
    QLineEdit* _port = nullptr;
    QWidget* _progress = nullptr;
    VexSnackBar* _snack = nullptr;
};

}  // namespace vex::gui
