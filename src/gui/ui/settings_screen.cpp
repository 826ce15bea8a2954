#include "ui/settings_screen.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "ui/vex_dialog.h"

namespace vex::gui {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A 28 px spinning arc: the list's busy indicator. It turns only while shown.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent), _timer(new QTimer(this)) {
        setFixedSize(28, 28);
        connect(_timer, &QTimer::timeout, this, [this] {
            _angle = (_angle + 30) % 360;
            update();
        });
        _timer->setInterval(60);
    }

protected:
    void showEvent(QShowEvent*) override { _timer->start(); }
    void hideEvent(QHideEvent*) override { _timer->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors::primary, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(3, 3, 22, 22), -_angle * 16, 270 * 16);
    }

private:
    QTimer* _timer;
    int _angle = 0;
};

QLabel* heading(const QString& text, QWidget* parent) {
    auto* l = makeLabel(text, TextRole::titleMedium, parent);
    l->setContentsMargins(4, 8, 0, 0);
    return l;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 15);"));
    return line;
}

// Icon, title and an explanatory line; the caller adds controls at the right.
QHBoxLayout* lineRow(const QString& icon, const QColor& color, const QString& title, const QString& line,
                     QWidget* parent, QLabel** titleOut = nullptr) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(4, 6, 4, 6);
    row->setSpacing(14);
    if (!icon.isEmpty()) row->addWidget(makeIconLabel(icon, 24, color, parent), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = makeLabel(title, TextRole::bodyLarge, parent);
    t->setWordWrap(true);
    auto* l = makeLabel(line, TextRole::bodySmall, parent);
    l->setWordWrap(true);
    texts->addWidget(t);
    texts->addWidget(l);
    row->addLayout(texts, 1);
    if (titleOut) *titleOut = t;
    return row;
}

}  // namespace

std::optional<int> parsePort(const QString& text) {
    bool ok = false;
    const int port = text.trimmed().toInt(&ok, 10);
    if (!ok || port < 1024 || port > 65535) return std::nullopt;
    return port;
}

SettingsScreen::SettingsScreen(QWidget* parent) : QWidget(parent) {
    _picker = &askStorageFolder;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _body = new QWidget;
    auto* col = new QVBoxLayout(_body);
    col->setContentsMargins(20, 8, 20, 24);
    col->setSpacing(8);

    col->addWidget(new VexPageIntro("tune", QStringLiteral("Настройки хранилища"),
                                    QStringLiteral("Здесь можно сменить папку и способ доступа. Для обычной работы "
                                                   "менять сетевые параметры не нужно."),
                                    _body));

    // Where the data lives.
    col->addWidget(heading(QStringLiteral("Где хранить"), _body));
    {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(4, 6, 4, 6);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(makeLabel(QStringLiteral("Папка"), TextRole::bodyLarge, _body));
        _folder = makeLabel(QStringLiteral("—"), TextRole::monoSmall, _body);
        QFont f = _folder->font();
        f.setPointSize(12);
        _folder->setFont(f);
        _folder->setWordWrap(true);
        _folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(_folder);
        row->addLayout(texts, 1);
        auto* change = makeSecondaryButton(QStringLiteral("Сменить"), {}, _body);
        connect(change, &QPushButton::clicked, this, &SettingsScreen::pickFolder);
        row->addWidget(change, 0, Qt::AlignVCenter);
        col->addLayout(row);
    }

    // Local network only, or with the relay.
    col->addWidget(divider(_body));
    col->addWidget(heading(QStringLiteral("Где доступно хранилище"), _body));
    auto option = [&](const QString& title, const QString& line, bool value, QLabel** mark) {
        auto* b = new VexTapArea("tile", _body);
        b->setCheckable(true);
        b->setAccessibleName(title);
        b->setAccessibleDescription(line);
        auto* row = new QHBoxLayout(b);
        row->setContentsMargins(4, 8, 4, 8);
        row->setSpacing(14);
        *mark = makeIconLabel("radio_button_unchecked", 24, colors::muted, b);
        row->addWidget(*mark, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* t = makeLabel(title, TextRole::bodyLarge, b);
        auto* l = makeLabel(line, TextRole::bodySmall, b);
        for (QLabel* x : {t, l}) {
            x->setWordWrap(true);
            x->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        texts->addWidget(t);
        texts->addWidget(l);
        row->addLayout(texts, 1);
        connect(b, &QAbstractButton::clicked, this, [this, value] {
            _render();  // the mark follows the setting, not the click
            _run({SettingsChange::setLocalOnly, {}, value});
        });
        col->addWidget(b);
        return b;
    };
    _localOnly = option(QStringLiteral("Только локальная сеть"),
                        QStringLiteral("Телефон находит ПК через mDNS и передаёт данные напрямую — быстро, как AirDrop."),
                        true, &_localOnlyMark);
    _relay = option(QStringLiteral("Локальная сеть + Relay"),
                    QStringLiteral("Дома используется прямое соединение, вне дома — настроенный защищённый Relay."),
                    false, &_relayMark);

    // Pairing methods.
    col->addWidget(divider(_body));
    col->addWidget(heading(QStringLiteral("Как подключать устройства"), _body));
    col->addLayout(lineRow("qr_code", colors::onSurface, QStringLiteral("QR — основной способ"),
                           QStringLiteral("Одноразовый секрет высокой энтропии. Ручное подключение без PIN требует "
                                          "подтверждения на этом ПК."),
                           _body));
    {
        auto* row = lineRow("pin", colors::onSurface, QStringLiteral("PIN выключен"),
                            QStringLiteral("Менее безопасный запасной способ. Ограничение: 5 попыток."), _body,
                            &_pinTitle);
        _pinOff = makeTextButton(QStringLiteral("Выключить"), {}, _body);
        connect(_pinOff, &QPushButton::clicked, this, [this] { _run({SettingsChange::disablePairingPin}); });
        _pinSet = makeSecondaryButton(QStringLiteral("Задать"), {}, _body);
        connect(_pinSet, &QPushButton::clicked, this, [this] { configurePin(); });
        row->addWidget(_pinOff, 0, Qt::AlignVCenter);
        row->addWidget(_pinSet, 0, Qt::AlignVCenter);
        col->addLayout(row);
    }
    col->addWidget(_switchLine("warning", colors::error, QStringLiteral("Разрешить вход без PIN и подтверждения"),
                               QStringLiteral("Небезопасно. Только для тестового стенда."), &_openPairing));
    connect(_openPairing, &QAbstractButton::clicked, this, [this](bool on) {
        _openPairing->setChecked(_view.snapshot.settings.openPairing);  // the switch follows the setting
        setOpenPairing(on);
    });

    // The window's close button.
    col->addWidget(divider(_body));
    col->addWidget(heading(QStringLiteral("Поведение приложения"), _body));
    col->addWidget(_switchLine({}, {}, QStringLiteral("Сворачивать в tray при закрытии"),
                               QStringLiteral("Сервер продолжит работу в фоне"), &_tray));
    connect(_tray, &QAbstractButton::clicked, this, [this](bool on) {
        _tray->setChecked(_view.snapshot.settings.minimizeToTray);
        QPointer<SettingsScreen> self(this);
        if (_runner)
            _runner({SettingsChange::setMinimizeToTray, {}, on}, [self](const std::optional<QString>& error) {
                if (self && error) self->_snack->showMessage(QStringLiteral("Ошибка: ") + *error);
            });
    });
    col->addWidget(_switchLine({}, {}, QStringLiteral("Запускать при входе в систему"),
                               QStringLiteral("Окно откроется свёрнутым в tray"), &_startAtLogin));
    connect(_startAtLogin, &QAbstractButton::clicked, this, [this](bool on) {
        _render();  // the switch follows the entry on disk
        _run({SettingsChange::setStartAtLogin, {}, on});
    });

    // Port and a fresh setup.
    auto* advanced = new VexExpandableSection(QStringLiteral("Расширенные настройки"),
                                              QStringLiteral("Порт и сброс мастера"), _body);
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        auto* field = new QVBoxLayout;
        field->setSpacing(4);
        auto* label = makeLabel(QStringLiteral("Порт HTTP"), TextRole::bodySmall, advanced);
        _port = new QLineEdit(advanced);
        _port->setFixedWidth(140);
        _port->setAccessibleName(QStringLiteral("Порт HTTP"));
        _port->setInputMethodHints(Qt::ImhDigitsOnly);
        label->setBuddy(_port);
        field->addWidget(label);
        field->addWidget(_port);
        row->addLayout(field);
        auto* apply = makePrimaryButton(QStringLiteral("Применить"), {}, advanced);
        connect(apply, &QPushButton::clicked, this, &SettingsScreen::savePort);
        connect(_port, &QLineEdit::returnPressed, this, &SettingsScreen::savePort);
        row->addWidget(apply, 0, Qt::AlignBottom);
        row->addStretch(1);
        advanced->content()->addLayout(row);
        auto* reset = makeSecondaryButton(QStringLiteral("Пройти первичную настройку заново"), "restart_alt", advanced);
        connect(reset, &QPushButton::clicked, this, &SettingsScreen::resetOnboardingAsked);
        advanced->content()->addWidget(reset);
    }
    col->addWidget(advanced);
    _progress = new Spinner(_body);
    _progress->setAccessibleName(QStringLiteral("Выполняется"));
    _progress->hide();
    col->addWidget(_progress, 0, Qt::AlignHCenter);
    col->addStretch(1);
    scroll->setWidget(_body);
    outer->addWidget(scroll, 1);
    _snack = new VexSnackBar(this);
    _render();
}

SettingsScreen::~SettingsScreen() { qApp->removeEventFilter(this); }

QWidget* SettingsScreen::_switchLine(const QString& icon, const QColor& iconColor, const QString& title,
                                     const QString& line, VexSwitch** out) {
    auto* box = new QWidget(_body);
    auto* row = lineRow(icon, iconColor, title, line, box);
    row->setContentsMargins(4, 6, 4, 6);
    auto* sw = new VexSwitch(box);
    sw->setAccessibleName(title);
    row->addWidget(sw, 0, Qt::AlignVCenter);
    box->setLayout(row);
    *out = sw;
    return box;
}

void SettingsScreen::setView(const NodeView& view) {
    _view = view;
    if (!_portInitialised) {
        _portInitialised = true;
        _port->setText(QString::number(view.snapshot.settings.port));
    }
    _render();
}

void SettingsScreen::_render() {
    const StorageSnapshot& s = _view.snapshot;
    const AppSettings& st = s.settings;
    const std::string folder = s.hasNode ? s.storageRoot : st.allowedRoot.value_or(std::string());
    _folder->setText(folder.empty() ? QStringLiteral("—") : qs(folder));
    _localOnly->setChecked(st.localOnly);
    _relay->setChecked(!st.localOnly);
    _localOnlyMark->setPixmap(iconPixmap(st.localOnly ? "radio_button_checked" : "radio_button_unchecked", 24,
                                         st.localOnly ? colors::primary : colors::muted));
    _relayMark->setPixmap(iconPixmap(!st.localOnly ? "radio_button_checked" : "radio_button_unchecked", 24,
                                     !st.localOnly ? colors::primary : colors::muted));
    _pinTitle->setText(st.pinEnabled ? QStringLiteral("PIN включён") : QStringLiteral("PIN выключен"));
    _pinOff->setVisible(st.pinEnabled);
    const QString setText = st.pinEnabled ? QStringLiteral("Сменить") : QStringLiteral("Задать");
    _pinSet->setText(setText);
    _pinSet->setAccessibleName(setText);
    _openPairing->setChecked(st.openPairing);
    _tray->setChecked(st.minimizeToTray);
    _startAtLogin->setChecked(_startAtLoginState && _startAtLoginState());
    _progress->setVisible(_busy);
}

void SettingsScreen::_setBusy(bool busy) {
    if (_busy == busy) return;
    _busy = busy;
    // The list ignores input while a change runs; the app bar (and its back arrow) stays usable.
    if (busy) qApp->installEventFilter(this);
    else qApp->removeEventFilter(this);
    _render();
}

bool SettingsScreen::eventFilter(QObject* watched, QEvent* event) {
    if (!_busy || !watched->isWidgetType()) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        for (auto* w = static_cast<QWidget*>(watched); w; w = w->parentWidget())
            if (w == _body) return true;
        return false;
    default: return false;
    }
}

void SettingsScreen::_run(const SettingsChange& change, std::function<void()> onSuccess) {
    if (!_runner) return;
    _setBusy(true);
    QPointer<SettingsScreen> self(this);
    _runner(change, [self, onSuccess = std::move(onSuccess)](const std::optional<QString>& error) {
        if (!self) return;
        if (error) self->_snack->showMessage(QStringLiteral("Ошибка: ") + *error);
        self->_setBusy(false);
        if (!error && onSuccess) onSuccess();
    });
}

void SettingsScreen::pickFolder() {
    const std::optional<QString> chosen = _picker(this);
    if (!chosen) return;
    QPointer<SettingsScreen> self(this);
    askConfirmation(this, QStringLiteral("Сменить папку?"),
                    QStringLiteral("Сервер перезапустится с новой папкой.\nДанные в старой папке останутся на диске."),
                    [self, folder = *chosen](bool ok) {
                        if (ok && self) self->_run({SettingsChange::updateStoragePath, folder});
                    });
}

void SettingsScreen::setOpenPairing(bool value) {
    if (!value) return _run({SettingsChange::setOpenPairing, {}, false});
    QPointer<SettingsScreen> self(this);
    askConfirmation(this, QStringLiteral("Разрешить вход без подтверждения?"),
                    QStringLiteral("Любой, кто получил ручные данные подключения, сможет привязать устройство. Этот "
                                   "режим предназначен только для изолированной тестовой сети."),
                    [self](bool ok) {
                        if (ok && self) self->_run({SettingsChange::setOpenPairing, {}, true});
                    });
}

VexDialog* SettingsScreen::configurePin() {
    auto* d = new VexDialog(QStringLiteral("PIN для ручного подключения"), QStringLiteral("Сохранить"), this);
    auto* label = makeLabel(QStringLiteral("8–12 цифр"), TextRole::bodySmall, d);
    auto* field = new QLineEdit(d);
    field->setAccessibleName(QStringLiteral("8–12 цифр"));
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
    field->setMaxLength(12);
    field->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    label->setBuddy(field);
    auto* help = makeLabel(QStringLiteral("После 5 ошибок вход блокируется на минуту."), TextRole::bodySmall, d);
    auto* counter = makeLabel(QStringLiteral("0/12"), TextRole::bodySmall, d);
    counter->setAlignment(Qt::AlignRight);
    connect(field, &QLineEdit::textChanged, counter,
            [counter](const QString& t) { counter->setText(QStringLiteral("%1/12").arg(t.size())); });
    auto* foot = new QHBoxLayout;
    foot->addWidget(help, 1);
    foot->addWidget(counter);
    d->content()->addWidget(label);
    d->content()->addWidget(field);
    d->content()->addLayout(foot);
    QPointer<SettingsScreen> self(this);
    connect(d, &QDialog::finished, this, [self, field](int r) {
        if (r != QDialog::Accepted || !self) return;
        self->_run({SettingsChange::setPairingPin, field->text().trimmed()});
    });
    d->open();
    field->setFocus();
    return d;
}

void SettingsScreen::savePort() {
    const std::optional<int> port = parsePort(_port->text());
    if (!port) return _snack->showMessage(QStringLiteral("Порт должен быть 1024–65535"));
    if (*port == _view.snapshot.port) return;
    QPointer<SettingsScreen> self(this);
    const int p = *port;
    _run({SettingsChange::updatePort, {}, false, p}, [self, p] {
        if (self) self->_snack->showMessage(QStringLiteral("Порт обновлён: ") + QString::number(p));
    });
}

void SettingsScreen::resetOnboardingAsked() {
    QPointer<SettingsScreen> self(this);
    askConfirmation(this, QStringLiteral("Сбросить настройки?"),
                    QStringLiteral("Вернётся экран онбординга. Файлы на диске не удаляются."), [self](bool ok) {
                        if (!ok || !self || !self->_runner) return;
                        self->_runner({SettingsChange::resetOnboarding}, [self](const std::optional<QString>& error) {
                            if (self && error) self->_snack->showMessage(QStringLiteral("Ошибка: ") + *error);
                        });
                    });
}

}  // namespace vex::gui
