#pragma once
// The settings: storage folder and where the blobs live (the folder or an
// S3 bucket, with a connection check), local-only or relay, PIN and open pairing,
// minimise to tray, start at login, HTTP port and a restart of the setup. Renders the
// NodeView it is given; every change is handed to the runner (the app sends
// it to the storage service through the bridge) and answered through done on
// the GUI thread. While a change started here is running the list ignores
// input and a progress indicator shows. GUI thread only.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/key_dialogs.h"
#include "ui/language.h"
#include "ui/node_view.h"

class QBoxLayout;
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
        resetOnboarding,
        checkBlobStore,
        saveBlobStore,
        exportKeys
    };
    Op op;
    QString text;  // folder, PIN, the S3 secret key (empty: keep the saved one), or a key backup's file
    bool flag = false;
    int port = 0;
    BlobBackendSettings blobStore;
    QString secret;  // a key backup's passphrase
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
    void setBackupFilePicker(BackupFilePicker picker) { _pickBackupFile = std::move(picker); }
    // Whether the program starts at login (read on every render; off when unset).
    void setStartAtLoginState(std::function<bool()> state) { _startAtLoginState = std::move(state); }
    // Where the language choice is kept (the window's preferences by default);
    // write gives the failure in words.
    void setLanguageStore(std::function<LanguageChoice()> read,
                          std::function<std::optional<QString>(LanguageChoice)> write) {
        _readLanguage = std::move(read);
        _writeLanguage = std::move(write);
        _render();
    }
    bool isBusy() const { return _busy; }
    VexSnackBar* snackBar() const { return _snack; }

    // The controls' actions (also what tests call).
    void pickFolder();
    void setOpenPairing(bool value);
    VexDialog* configurePin();
    void savePort();
    void resetOnboardingAsked();
    // "Резервная копия ключей": a file to write, the passphrase twice, then the export.
    void exportKeysAsked();
    // "Где хранить": the choice shows or hides the S3 fields; nothing is
    // stored until saveBlobStore. The secret key field is masked and emptied
    // once saved; the saved key is never read back into it.
    void chooseBlobStore(bool s3);
    void checkBlobStore();
    void saveBlobStore();
    // "Язык": stores the choice; it applies from the next start, and the
    // snack bar says so when it changes the language.
    void chooseLanguage(LanguageChoice choice);
    // The check's or a refused save's outcome in words; empty when none.
    QString blobStoreResult() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Failures show as "Ошибка: …"; onSuccess runs only after a success.
    void _run(const SettingsChange& change, std::function<void()> onSuccess = {});
    void _setBusy(bool busy);
    void _render();
    void _renderWebPage();
    void _fillBlobStoreForm();
    BlobBackendSettings _blobStoreForm() const;
    void _showBlobStoreResult(const QString& text, bool ok);
    QWidget* _switchLine(const QString& icon, const QColor& iconColor, const QString& title, const QString& line,
                         VexSwitch** out);

    NodeView _view;
    Runner _runner;
    FolderPicker _picker;
    BackupFilePicker _pickBackupFile = askBackupFile;
    std::function<bool()> _startAtLoginState;
    std::function<LanguageChoice()> _readLanguage = [] { return storedLanguageChoice(); };
    std::function<std::optional<QString>(LanguageChoice)> _writeLanguage = [](LanguageChoice c) {
        return storeLanguageChoice(c);
    };
    bool _busy = false;
    bool _portInitialised = false;
    bool _blobFormFilled = false;
    bool _blobChoiceS3 = false;
    bool _checking = false;

    QWidget* _body = nullptr;
    QLabel* _folder = nullptr;
    QWidget* _webPage = nullptr;  // shown while the node serves surfaces
    QLabel* _webAddress = nullptr;
    QLabel* _webFingerprint = nullptr;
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
    VexTapArea* _languageTiles[3] = {};  // system, Russian, English
    QLabel* _languageMarks[3] = {};
    VexTapArea* _blobLocal = nullptr;
    VexTapArea* _blobS3 = nullptr;
    QLabel* _blobLocalMark = nullptr;
    QLabel* _blobS3Mark = nullptr;
    QWidget* _s3Form = nullptr;
    QLineEdit* _s3Endpoint = nullptr;
    QLineEdit* _s3Region = nullptr;
    QLineEdit* _s3Bucket = nullptr;
    VexSwitch* _s3PathStyle = nullptr;
    QLineEdit* _s3AccessKey = nullptr;
    QLineEdit* _s3Secret = nullptr;
    QPushButton* _blobCheck = nullptr;
    QPushButton* _blobSave = nullptr;
    QBoxLayout* _blobButtons = nullptr;
    QLabel* _blobResult = nullptr;
    QLineEdit* _port = nullptr;
    QWidget* _progress = nullptr;
    VexSnackBar* _snack = nullptr;
};

}  // namespace vex::gui
