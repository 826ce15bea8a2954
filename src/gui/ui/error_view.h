#pragma once
// The error phase: a red error icon, the failure in words (or "Неизвестная
// ошибка") and "Повторить", which asks for the service's init again. When the
// cause is a port another program holds, a port field and "Сменить порт"
// offer another one; the outcome of that change is shown below them. When
// the folder's data is there without its keys, "Импортировать ключи…" takes
// a key backup (its file, then its passphrase) and "Восстановить без
// ключей…" asks, saying what is lost, before recovery; a failure of either
// is shown below them.
#include <QWidget>
#include <optional>
#include <string>

#include "ui/key_dialogs.h"
#include "ui/node_view.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace vex::gui {

class ErrorView : public QWidget {
    Q_OBJECT
public:
    explicit ErrorView(QWidget* parent = nullptr);
    void setView(const NodeView& view);
    void setMessage(const std::optional<std::string>& message);
    QString message() const;
    // The end of a port change asked for here: nothing on success (the phase
    // changes), else the failure under the field.
    void portChangeFinished(const std::optional<QString>& error);
    // The end of an import or a recovery asked for here, as above.
    void keyActionFinished(const std::optional<QString>& error);
    void setBackupFilePicker(BackupFilePicker picker) { _pickFile = std::move(picker); }

    void importKeysAsked();
    void recoverAsked();

signals:
    void retryRequested();
    void portChangeRequested(int port);
    void importKeysRequested(const QString& file, const QString& passphrase);
    void recoverRequested();

private:
    void _changePort();
    void _setKeysBusy(bool busy);

    QLabel* _message;
    QWidget* _portRow;
    QLineEdit* _port;
    QPushButton* _changePortButton;
    QLabel* _portError;
    std::optional<int> _shownPort;
    QWidget* _keysRow;
    QPushButton* _importButton;
    QPushButton* _recoverButton;
    QLabel* _keysError;
    BackupFilePicker _pickFile = askBackupFile;
};

}  // namespace vex::gui
