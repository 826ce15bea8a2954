/*
 * Shows why the node failed and offers the ways out that fit the cause. setView sets the message
 * and reveals the port row or the key row as the snapshot says. A port change, an import or a
 * recovery runs in the same steps: the buttons concerned are disabled, a signal carries the
 * request out, and the view waits. Whoever handles the signal must end it with portChangeFinished
 * or keyActionFinished, or those buttons stay disabled.
 */
#include "ui/error_view.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "ui/settings_screen.h"
#include "ui/vex_dialog.h"

namespace vex::gui {
namespace {

// The failure texts start in lower case so that they can follow "Ошибка: "; alone, a sentence.
QString sentence(const std::string& text) {
    QString s = QString::fromStdString(text);
    // Only the first letter changes: "port is taken" becomes "Port is taken". The check keeps s[0]
    // off an empty string.
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

}  // namespace

ErrorView::ErrorView(QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(32, 32, 32, 32);
    col->setSpacing(16);
    col->addStretch(1);
    col->addWidget(makeIconLabel("error_outline", 48, colors::error, this), 0, Qt::AlignHCenter);
    _message = makeLabel(tr("Неизвестная ошибка"), TextRole::bodyLarge, this);
    _message->setAlignment(Qt::AlignCenter);
    _message->setWordWrap(true);
    _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(_message);

    // Another port, when a taken port is the cause.
    _portRow = new QWidget(this);
    auto* portCol = new QVBoxLayout(_portRow);
    portCol->setContentsMargins(0, 0, 0, 0);
    portCol->setSpacing(8);
    auto* hint = makeLabel(tr("Закройте ту программу или выберите другой порт (1024–65535):"),
                           TextRole::bodyMedium, _portRow);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    portCol->addWidget(hint);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addStretch(1);
    _port = new QLineEdit(_portRow);
    _port->setFixedWidth(140);
    _port->setAccessibleName(tr("Порт HTTP"));
    _port->setInputMethodHints(Qt::ImhDigitsOnly);
    row->addWidget(_port);
    _changePortButton = makeSecondaryButton(tr("Сменить порт"), {}, _portRow);
    row->addWidget(_changePortButton);
    row->addStretch(1);
    portCol->addLayout(row);
    _portError = makeLabel({}, TextRole::bodyMedium, _portRow);
    _portError->setAlignment(Qt::AlignCenter);
    _portError->setWordWrap(true);
    _portError->setStyleSheet(QStringLiteral("color: #FF4D5E;"));
    _portError->hide();
    portCol->addWidget(_portError);
    _portRow->hide();
    col->addWidget(_portRow);
    connect(_changePortButton, &QPushButton::clicked, this, &ErrorView::_changePort);
    connect(_port, &QLineEdit::returnPressed, this, &ErrorView::_changePort);

    // A way back when the folder's keys are missing.
    _keysRow = new QWidget(this);
    auto* keysCol = new QVBoxLayout(_keysRow);
    keysCol->setContentsMargins(0, 0, 0, 0);
    keysCol->setSpacing(8);
    // One above the other: side by side they do not fit the narrow window.
    _importButton = makeSecondaryButton(tr("Импортировать ключи…"), "vpn_key", _keysRow);
    _recoverButton = makeSecondaryButton(tr("Восстановить без ключей…"), "restore", _keysRow);
    keysCol->addWidget(_importButton, 0, Qt::AlignHCenter);
    keysCol->addWidget(_recoverButton, 0, Qt::AlignHCenter);
    _keysError = makeLabel({}, TextRole::bodyMedium, _keysRow);
    _keysError->setAlignment(Qt::AlignCenter);
    _keysError->setWordWrap(true);
    _keysError->setStyleSheet(QStringLiteral("color: #FF4D5E;"));
    _keysError->hide();
    keysCol->addWidget(_keysError);
    _keysRow->hide();
    col->addWidget(_keysRow);
    connect(_importButton, &QPushButton::clicked, this, &ErrorView::importKeysAsked);
    connect(_recoverButton, &QPushButton::clicked, this, &ErrorView::recoverAsked);

    auto* retry = makePrimaryButton(tr("Повторить"), {}, this);
    connect(retry, &QPushButton::clicked, this, &ErrorView::retryRequested);
    col->addWidget(retry, 0, Qt::AlignHCenter);
    col->addStretch(1);
}

// Can be called again and again with the same failure; the rows follow the snapshot and the typed
// port survives.
void ErrorView::setView(const NodeView& view) {
    setMessage(view.snapshot.errorMessage);
    const std::optional<int>& port = view.snapshot.unavailablePort;
    _portRow->setVisible(port.has_value());
    // Suggests the next port, for example 8081 when 8080 is taken. It is filled in only when the
    // taken port differs from the last one seen, or a repeated view would overwrite what the user
    // is typing.
    if (port && port != _shownPort) _port->setText(QString::number(*port + 1));
    // A view without a taken port clears this too, so the same port failing again later brings the
    // suggestion back.
    _shownPort = port;
    _keysRow->setVisible(view.snapshot.keysUnavailable);
}

void ErrorView::setMessage(const std::optional<std::string>& message) {
    _message->setText(message ? sentence(*message) : tr("Неизвестная ошибка"));
}

QString ErrorView::message() const { return _message->text(); }

void ErrorView::_changePort() {
    const std::optional<int> port = parsePort(_port->text());
    // Bad input ends like a failed change: the error appears under the field and no request goes
    // out. The text starts in lower case because "Ошибка: " is put before it.
    if (!port) return portChangeFinished(tr("порт должен быть 1024–65535"));
    _portError->hide();
    // Disabled before the signal, because a directly connected receiver may call
    // portChangeFinished inside the emit; disabling afterwards would then lock the button for
    // good.
    _changePortButton->setEnabled(false);
    emit portChangeRequested(*port);
}

// The button comes back on success as well as on failure; without an error the error line is
// hidden.
void ErrorView::portChangeFinished(const std::optional<QString>& error) {
    _changePortButton->setEnabled(true);
    _portError->setVisible(error.has_value());
    if (error) _portError->setText(tr("Ошибка: %1").arg(*error));
}

void ErrorView::importKeysAsked() {
    // No file means nothing was started, so no button needs to be released.
    const std::optional<QString> file = _pickFile(this, false);
    if (!file) return;
    // The passphrase arrives through a callback. QPointer turns null if the view is destroyed
    // first, and the callback then does nothing; a bare this would dangle.
    QPointer<ErrorView> self(this);
    askPassphrase(this, false, [self, file = *file](std::optional<QString> passphrase) {
        if (!self || !passphrase) return;
        // Busy comes before the signal for the same reason as in _changePort: the answer may
        // arrive during the emit.
        self->_setKeysBusy(true);
        emit self->importKeysRequested(file, *passphrase);
    });
}

void ErrorView::recoverAsked() {
    // Guarded as in importKeysAsked. A refusal leaves the buttons and any earlier error as they
    // were.
    QPointer<ErrorView> self(this);
    askConfirmation(this, tr("Восстановить без ключей?"),
                    tr("Объекты телефонов останутся и снова будут учтены за своими устройствами. "
                       "Будут потеряны подключения телефонов и журнал действий: каждый телефон "
                       "нужно будет подключить заново (QR-код или код). Прежняя база данных не "
                       "удаляется: она будет отложена в папку set-aside внутри папки хранилища. "
                       "Если резервная копия ключей есть, лучше импортируйте её."),
                    [self](bool ok) {
                        if (!self || !ok) return;
                        self->_setKeysBusy(true);
                        emit self->recoverRequested();
                    },
                    tr("Восстановить"));
}

void ErrorView::keyActionFinished(const std::optional<QString>& error) {
    // Release first, then show the outcome: _setKeysBusy(false) leaves the error line alone, so
    // the next two lines decide what it shows.
    _setKeysBusy(false);
    _keysError->setVisible(error.has_value());
    if (error) _keysError->setText(tr("Ошибка: %1").arg(*error));
}

// Both buttons are locked together, so an import and a recovery cannot be started from here at the
// same time. Starting one also hides the error of the previous try.
void ErrorView::_setKeysBusy(bool busy) {
    _importButton->setEnabled(!busy);
    _recoverButton->setEnabled(!busy);
    if (busy) _keysError->hide();
}

}  // namespace vex::gui
