/*
 * Builds the settings page and sends its changes as SettingsChange requests to _runner, which
 * answers through a callback. setView stores a new view and _render redraws the controls from it,
 * so switches and marks show the stored setting rather than the last click. Many changes go
 * through _run, which locks the list until the answer and reports errors in the snack bar. The
 * blob store section differs: its choice and fields stay unsaved in the form until saveBlobStore.
 * Callbacks given to _runner hold a QPointer, since the screen may be gone when they run.
 */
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

#include "models/app_settings.h"
#include "theme/format.h"
#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "ui/vex_dialog.h"

namespace vex::gui {
namespace {

// A 28 px spinning arc: the list's busy indicator. It turns only while shown.
class Spinner : public QWidget {
public:
    // Each tick adds 30 degrees, so twelve ticks of 60 ms make one turn in about 720 ms, and
    // _angle stays within 0 to 330.
    explicit Spinner(QWidget* parent) : QWidget(parent), _timer(new QTimer(this)) {
        setFixedSize(28, 28);
        connect(_timer, &QTimer::timeout, this, [this] {
            _angle = (_angle + 30) % 360;
            update();
        });
        _timer->setInterval(60);
    }

protected:
    // Tying the timer to show and hide lets _render drive the spinner with setVisible alone.
    void showEvent(QShowEvent*) override { _timer->start(); }
    void hideEvent(QHideEvent*) override { _timer->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors::primary, 3, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the negated start
        // makes the arc turn clockwise. The span of 270 * 16 leaves a quarter open, and the 3 px
        // inset keeps the 3 px pen inside the widget.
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
    // The layout is returned without a parent, so the caller must add it to another layout or set
    // it on a widget. With an empty icon no label is made and the texts start at the left margin.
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

// A tile with a radio mark, a title and an explanatory line; checkable.
VexTapArea* radioTile(const QString& title, const QString& line, QWidget* parent, QLabel** mark) {
    // A click toggles the tile by itself, and nothing here ties tiles into a group. That just one
    // of them looks chosen comes from _render, which calls setRadio on each tile of a set.
    auto* b = new VexTapArea("tile", parent);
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
    // The labels cover much of the tile, so they let mouse events through to it; otherwise hover
    // and presses over the text would go to the labels first.
    for (QLabel* x : {t, l}) {
        x->setWordWrap(true);
        x->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    texts->addWidget(t);
    texts->addWidget(l);
    l->setVisible(!line.isEmpty());
    row->addLayout(texts, 1);
    return b;
}

// Checked state and picture are set together so that screen readers and the eye get the same
// answer. setChecked does not emit clicked, so calling this from _render starts no change.
void setRadio(VexTapArea* tile, QLabel* mark, bool on) {
    tile->setChecked(on);
    mark->setPixmap(iconPixmap(on ? "radio_button_checked" : "radio_button_unchecked", 24,
                               on ? colors::primary : colors::muted));
}

// A labelled text field of the S3 form; the label names it for screen readers.
QLineEdit* formField(const QString& label, const QString& placeholder, QWidget* parent, QVBoxLayout* into) {
    auto* l = makeLabel(label, TextRole::bodySmall, parent);
    auto* field = new QLineEdit(parent);
    field->setAccessibleName(label);
    field->setPlaceholderText(placeholder);
    l->setBuddy(field);
    into->addWidget(l);
    into->addWidget(field);
    return field;
}

}  // namespace

std::optional<int> parsePort(const QString& text) {
    bool ok = false;
    // Spaces around the number are accepted and the base is fixed at 10: " 8080 " gives 8080,
    // while "0x1F90", "abc" and an empty field give nullopt. The allowed range is left to
    // AppSettings::isUsablePort.
    const int port = text.trimmed().toInt(&ok, 10);
    if (!ok || !AppSettings::isUsablePort(port)) return std::nullopt;
    return port;
}

SettingsScreen::SettingsScreen(QWidget* parent) : QWidget(parent) {
    _picker = &askStorageFolder;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With no horizontal bar, content wider than the viewport would be cut off, so long texts in
    // the column must wrap or give up their width.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _body = new QWidget;
    auto* col = new QVBoxLayout(_body);
    col->setContentsMargins(20, 8, 20, 24);
    col->setSpacing(8);

    col->addWidget(new VexPageIntro("tune", tr("Настройки хранилища"),
                                    tr("Здесь можно сменить папку и способ доступа. Для обычной работы "
                                       "менять сетевые параметры не нужно."),
                                    _body));

    // Where the data lives.
    col->addWidget(heading(tr("Где хранить"), _body));
    {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(4, 6, 4, 6);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(makeLabel(tr("Папка"), TextRole::bodyLarge, _body));
        _folder = makeLabel(QStringLiteral("—"), TextRole::monoSmall, _body);
        QFont f = _folder->font();
        f.setPointSize(12);
        _folder->setFont(f);
        _folder->setWordWrap(true);
        // Ignored makes the layout disregard the label's wished width, so a long path without
        // break points cannot widen the column. The web page labels below use the same policy.
        _folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(_folder);
        row->addLayout(texts, 1);
        auto* change = makeSecondaryButton(tr("Сменить"), {}, _body);
        connect(change, &QPushButton::clicked, this, &SettingsScreen::pickFolder);
        row->addWidget(change, 0, Qt::AlignVCenter);
        col->addLayout(row);
    }
    // The blobs: in that folder, or in a bucket (the database stays in the folder).
    _blobLocal = radioTile(tr("Папка на этом компьютере"),
                           tr("Зашифрованные данные телефонов лежат в папке выше."), _body, &_blobLocalMark);
    _blobS3 = radioTile(tr("Объектное хранилище S3"),
                        tr("Ceph, MinIO или облачная корзина. Данные зашифрованы на телефонах, список "
                           "файлов остаётся на этом ПК."),
                        _body, &_blobS3Mark);
    // A click here changes only the form's choice; the stored setting stays until saveBlobStore.
    connect(_blobLocal, &QAbstractButton::clicked, this, [this] { chooseBlobStore(false); });
    connect(_blobS3, &QAbstractButton::clicked, this, [this] { chooseBlobStore(true); });
    col->addWidget(_blobLocal);
    col->addWidget(_blobS3);
    {
        _s3Form = new QWidget(_body);
        auto* form = new QVBoxLayout(_s3Form);
        // The left margin of 42 lines the form up with the tile's text: margin 4, icon 24 and
        // spacing 14. The button row and the result label below repeat it, so change them
        // together.
        form->setContentsMargins(42, 0, 4, 4);
        form->setSpacing(4);
        _s3Endpoint = formField(tr("Адрес хранилища"), QStringLiteral("https://s3.example.com"), _s3Form, form);
        _s3Region = formField(tr("Регион"), QStringLiteral("us-east-1"), _s3Form, form);
        _s3Bucket = formField(tr("Корзина"), QStringLiteral("vex-storage"), _s3Form, form);
        auto* style = new QWidget(_s3Form);
        auto* styleRow = lineRow({}, {}, tr("Имя корзины в пути запроса"),
                                 tr("Для адреса по IP или localhost; иначе корзина — часть имени хоста."),
                                 style);
        styleRow->setContentsMargins(0, 6, 0, 6);
        _s3PathStyle = new VexSwitch(style);
        _s3PathStyle->setAccessibleName(tr("Имя корзины в пути запроса"));
        styleRow->addWidget(_s3PathStyle, 0, Qt::AlignVCenter);
        style->setLayout(styleRow);
        form->addWidget(style);
        _s3AccessKey = formField(tr("Идентификатор ключа доступа"), {}, _s3Form, form);
        _s3Secret = formField(tr("Секретный ключ"), {}, _s3Form, form);
        _s3Secret->setEchoMode(QLineEdit::Password);
        _s3Secret->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
        _s3Secret->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                       Qt::ImhNoAutoUppercase);
        // The hints are added to those already set, so the secret field keeps its hidden and
        // sensitive flags.
        for (QLineEdit* f : {_s3Endpoint, _s3Region, _s3Bucket, _s3AccessKey, _s3Secret})
            f->setInputMethodHints(f->inputMethodHints() | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
        col->addWidget(_s3Form);
    }
    {
        // Side by side where they fit, else one above the other (resizeEvent).
        auto* row = new QBoxLayout(QBoxLayout::LeftToRight);
        _blobButtons = row;
        row->setContentsMargins(42, 4, 4, 0);
        row->setSpacing(12);
        _blobCheck = makeSecondaryButton(tr("Проверить подключение"), {}, _body);
        connect(_blobCheck, &QPushButton::clicked, this, &SettingsScreen::checkBlobStore);
        _blobSave = makePrimaryButton(tr("Сохранить место хранения"), {}, _body);
        connect(_blobSave, &QPushButton::clicked, this, &SettingsScreen::saveBlobStore);
        row->addWidget(_blobCheck, 0, Qt::AlignLeft);
        row->addWidget(_blobSave, 0, Qt::AlignLeft);
        row->addStretch(1);
        col->addLayout(row);
        _blobResult = makeLabel({}, TextRole::bodySmall, _body);
        _blobResult->setWordWrap(true);
        _blobResult->setContentsMargins(42, 2, 4, 4);
        _blobResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
        _blobResult->hide();
        col->addWidget(_blobResult);
    }

    // Local network only, or with the relay.
    col->addWidget(divider(_body));
    col->addWidget(heading(tr("Где доступно хранилище"), _body));
    auto option = [&](const QString& title, const QString& line, bool value, QLabel** mark) {
        auto* b = radioTile(title, line, _body, mark);
        // The click has already toggled the tile, so _render first puts both marks back to the
        // stored value. They move when a later view carries the new setting; after an error they
        // are already right.
        connect(b, &QAbstractButton::clicked, this, [this, value] {
            _render();  // the mark follows the setting, not the click
            // SettingsChange is filled by position here and below: the kind, a text, a flag and
            // then a number. Fields that a kind does not use are left empty or omitted.
            _run({SettingsChange::setLocalOnly, {}, value});
        });
        col->addWidget(b);
        return b;
    };
    _localOnly = option(tr("Только локальная сеть"),
                        tr("Телефон находит ПК через mDNS и передаёт данные напрямую — быстро, как AirDrop."),
                        true, &_localOnlyMark);
    _relay = option(tr("Локальная сеть + Relay"),
                    tr("Дома используется прямое соединение, вне дома — настроенный защищённый Relay."),
                    false, &_relayMark);

    // Pairing methods.
    col->addWidget(divider(_body));
    col->addWidget(heading(tr("Как подключать устройства"), _body));
    col->addLayout(lineRow("qr_code", colors::onSurface, tr("QR — основной способ"),
                           tr("Одноразовый секрет высокой энтропии. Ручное подключение без PIN требует "
                              "подтверждения на этом ПК."),
                           _body));
    {
        auto* row = lineRow("pin", colors::onSurface, tr("PIN выключен"),
                            tr("Менее безопасный запасной способ. Ограничение: 5 попыток."), _body,
                            &_pinTitle);
        _pinOff = makeTextButton(tr("Выключить"), {}, _body);
        connect(_pinOff, &QPushButton::clicked, this, [this] { _run({SettingsChange::disablePairingPin}); });
        _pinSet = makeSecondaryButton(tr("Задать"), {}, _body);
        connect(_pinSet, &QPushButton::clicked, this, [this] { configurePin(); });
        row->addWidget(_pinOff, 0, Qt::AlignVCenter);
        row->addWidget(_pinSet, 0, Qt::AlignVCenter);
        col->addLayout(row);
    }
    col->addWidget(_switchLine("warning", colors::error, tr("Разрешить вход без PIN и подтверждения"),
                               tr("Небезопасно. Только для тестового стенда."), &_openPairing));
    // The argument is the state after the click. The switch is put back first because
    // setOpenPairing may still ask, and a cancelled question must leave it showing the stored
    // value.
    connect(_openPairing, &QAbstractButton::clicked, this, [this](bool on) {
        _openPairing->setChecked(_view.snapshot.settings.openPairing);  // the switch follows the setting
        setOpenPairing(on);
    });

    // The window's close button.
    col->addWidget(divider(_body));
    col->addWidget(heading(tr("Поведение приложения"), _body));
    col->addWidget(_switchLine({}, {}, tr("Сворачивать в tray при закрытии"),
                               tr("Сервер продолжит работу в фоне"), &_tray));
    // This goes straight to _runner instead of _run, so the list is not locked and no spinner
    // appears. The switch returns to the stored value at once and moves with the next view.
    connect(_tray, &QAbstractButton::clicked, this, [this](bool on) {
        _tray->setChecked(_view.snapshot.settings.minimizeToTray);
        QPointer<SettingsScreen> self(this);
        if (_runner)
            _runner({SettingsChange::setMinimizeToTray, {}, on}, [self](const std::optional<QString>& error) {
                if (self && error) self->_snack->showMessage(tr("Ошибка: %1").arg(*error));
            });
    });
    col->addWidget(_switchLine({}, {}, tr("Запускать при входе в систему"),
                               tr("Окно откроется свёрнутым в tray"), &_startAtLogin));
    // The state comes from _startAtLoginState rather than from the view. _run ends with a _render
    // that asks it again, so the switch shows the outcome without waiting for setView.
    connect(_startAtLogin, &QAbstractButton::clicked, this, [this](bool on) {
        _render();  // the switch follows the entry on disk
        _run({SettingsChange::setStartAtLogin, {}, on});
    });

    // The window's language; each language's name is written in that language.
    col->addWidget(divider(_body));
    col->addWidget(heading(tr("Язык"), _body));
    // The index of an entry is cast to LanguageChoice on a click and compared with it in _render,
    // so this order must match the enum's values.
    const std::pair<QString, QString> languages[3] = {
        {tr("Как в системе"), tr("English, если язык системы английский, иначе русский")},
        {tr("Русский"), {}},
        {QStringLiteral("English"), {}},
    };
    for (int i = 0; i < 3; ++i) {
        _languageTiles[i] = radioTile(languages[i].first, languages[i].second, _body, &_languageMarks[i]);
        connect(_languageTiles[i], &QAbstractButton::clicked, this,
                [this, i] { chooseLanguage(static_cast<LanguageChoice>(i)); });
        col->addWidget(_languageTiles[i]);
    }

    // Port and a fresh setup.
    auto* advanced = new VexExpandableSection(tr("Расширенные настройки"),
                                              tr("Порт и сброс мастера"), _body);
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        auto* field = new QVBoxLayout;
        field->setSpacing(4);
        auto* label = makeLabel(tr("Порт HTTP"), TextRole::bodySmall, advanced);
        _port = new QLineEdit(advanced);
        _port->setFixedWidth(140);
        _port->setAccessibleName(tr("Порт HTTP"));
        // The hint only suggests a keyboard with digits and filters nothing; parsePort does the
        // checking when the value is applied.
        _port->setInputMethodHints(Qt::ImhDigitsOnly);
        label->setBuddy(_port);
        field->addWidget(label);
        field->addWidget(_port);
        row->addLayout(field);
        auto* apply = makePrimaryButton(tr("Применить"), {}, advanced);
        connect(apply, &QPushButton::clicked, this, &SettingsScreen::savePort);
        connect(_port, &QLineEdit::returnPressed, this, &SettingsScreen::savePort);
        row->addWidget(apply, 0, Qt::AlignBottom);
        row->addStretch(1);
        advanced->content()->addLayout(row);
        // Where the node's web page is; its certificate's fingerprint lets a
        // browser on another computer be sure it reached this one.
        _webPage = new QWidget(advanced);
        auto* web = new QVBoxLayout(_webPage);
        web->setContentsMargins(4, 6, 4, 6);
        web->setSpacing(2);
        web->addWidget(makeLabel(tr("Веб-страница"), TextRole::bodyLarge, _webPage));
        _webAddress = makeLabel({}, TextRole::monoSmall, _webPage);
        _webFingerprint = makeLabel({}, TextRole::monoSmall, _webPage);
        for (QLabel* l : {_webAddress, _webFingerprint}) {
            l->setWordWrap(true);
            l->setTextInteractionFlags(Qt::TextSelectableByMouse);
            l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            web->addWidget(l);
        }
        advanced->content()->addWidget(_webPage);
        auto* backup = makeSecondaryButton(tr("Резервная копия ключей"), "vpn_key", advanced);
        backup->setToolTip(tr("Файл с ключами хранилища, защищённый парольной фразой: с ним папка "
                              "откроется на другом компьютере"));
        connect(backup, &QPushButton::clicked, this, &SettingsScreen::exportKeysAsked);
        advanced->content()->addWidget(backup);
        auto* reset = makeSecondaryButton(tr("Пройти первичную настройку заново"), "restart_alt", advanced);
        connect(reset, &QPushButton::clicked, this, &SettingsScreen::resetOnboardingAsked);
        advanced->content()->addWidget(reset);
    }
    col->addWidget(advanced);
    _progress = new Spinner(_body);
    _progress->setAccessibleName(tr("Выполняется"));
    _progress->hide();
    col->addWidget(_progress, 0, Qt::AlignHCenter);
    col->addStretch(1);
    scroll->setWidget(_body);
    outer->addWidget(scroll, 1);
    // The snack bar belongs to the screen and not to _body, so it neither scrolls with the list
    // nor is covered by the input lock. Being created last, it stacks above the scroll area.
    _snack = new VexSnackBar(this);
    // _render touches controls from every section, so it can run only once all of them exist. This
    // first pass shows the defaults of an empty _view.
    _render();
}

// The filter sits on the application while a change runs. A screen destroyed at that moment must
// take it off before its members go; with no filter installed the call does nothing.
SettingsScreen::~SettingsScreen() { qApp->removeEventFilter(this); }

void SettingsScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The width needed is both buttons, the gap, the row margins and the 64 px named below. With
    // buttons of 180 and 220 px that is 180 + 220 + 12 + 42 + 4 + 64 = 522, so a screen 521 px
    // wide stacks them. Size hints are read on each resize, and a hidden button counts too.
    const QMargins m = _blobButtons->contentsMargins();
    const int sideBySide = _blobCheck->sizeHint().width() + _blobSave->sizeHint().width() + _blobButtons->spacing() +
                           m.left() + m.right() + 40 + 24;  // the column's margins and a scroll bar
    _blobButtons->setDirection(width() >= sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

QWidget* SettingsScreen::_switchLine(const QString& icon, const QColor& iconColor, const QString& title,
                                     const QString& line, VexSwitch** out) {
    // The row gets a widget of its own so the caller can add it to the column as one item. The
    // switch is handed back through out unconnected; the caller must wire its click.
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

void SettingsScreen::_renderWebPage() {
    // Without a web page status the whole block disappears and the old texts stay unseen.
    // Otherwise the address label doubles as the status line: it shows the URL while running, the
    // problem after a failure, or a fixed word.
    _webPage->setVisible(_view.webPage.has_value());
    if (!_view.webPage) return;
    const WebPageStatus& web = *_view.webPage;
    switch (web.state) {
    case WebPageStatus::State::off: _webAddress->setText(tr("выключена")); break;
    case WebPageStatus::State::running: _webAddress->setText(qs(web.url.value_or(""))); break;
    case WebPageStatus::State::failed: _webAddress->setText(web.problem ? qs(*web.problem) : tr("не запущена")); break;
    }
    _webAddress->setAccessibleName(tr("Адрес веб-страницы"));
    // The fingerprint depends on its own value and not on the state, so it can be shown while the
    // page is off or failed.
    _webFingerprint->setVisible(web.fingerprint.has_value());
    if (web.fingerprint)
        _webFingerprint->setText(tr("Отпечаток сертификата (SHA-256): %1").arg(qs(*web.fingerprint)));
}

// Views may come while the user is typing. The port field is therefore filled from the first view
// only, and the blob store form once and then again after a successful save. The rest of the page
// follows each view through _render.
void SettingsScreen::setView(const NodeView& view) {
    _view = view;
    if (!_portInitialised) {
        _portInitialised = true;
        _port->setText(QString::number(view.snapshot.settings.port));
    }
    if (!_blobFormFilled) _fillBlobStoreForm();
    _render();
}

// Overwrites whatever was typed, so setView calls it only while _blobFormFilled is false.
void SettingsScreen::_fillBlobStoreForm() {
    _blobFormFilled = true;
    const BlobBackendSettings& b = _view.snapshot.settings.blobBackend;
    _blobChoiceS3 = b.isS3();
    _s3Endpoint->setText(qs(b.endpoint));
    _s3Region->setText(qs(b.region));
    _s3Bucket->setText(qs(b.bucket));
    // With the folder store there is no saved S3 choice, so the switch starts on.
    _s3PathStyle->setChecked(b.isS3() ? b.pathStyle : true);
    _s3AccessKey->setText(qs(b.accessKeyId));
    _s3Secret->clear();
}

// For the folder store the default-constructed settings are returned and the S3 fields are
// ignored, even if filled in. The secret is not part of the result; callers send it as the text of
// the SettingsChange.
BlobBackendSettings SettingsScreen::_blobStoreForm() const {
    BlobBackendSettings b;
    if (!_blobChoiceS3) return b;
    b.kind = BlobBackendSettings::kS3;
    b.endpoint = _s3Endpoint->text().trimmed().toStdString();
    b.region = _s3Region->text().trimmed().toStdString();
    b.bucket = _s3Bucket->text().trimmed().toStdString();
    b.pathStyle = _s3PathStyle->isChecked();
    b.accessKeyId = _s3AccessKey->text().trimmed().toStdString();
    return b;
}

// An empty text hides the label, which is how callers clear an old result. Only success gets a
// colour of its own; progress and errors use the label's normal style.
void SettingsScreen::_showBlobStoreResult(const QString& text, bool ok) {
    _blobResult->setText(text);
    _blobResult->setStyleSheet(ok ? QStringLiteral("color: #388E3C;") : QString());
    _blobResult->setVisible(!text.isEmpty());
}

// isVisible also depends on the parents, so the result is empty while the screen itself is not
// shown, even if the label has text.
QString SettingsScreen::blobStoreResult() const { return _blobResult->isVisible() ? _blobResult->text() : QString(); }

void SettingsScreen::chooseBlobStore(bool s3) {
    if (_blobChoiceS3 == s3) return;
    _blobChoiceS3 = s3;
    // The earlier message was about the other choice, so it goes before the form is redrawn.
    _showBlobStoreResult({}, false);
    _render();
}

void SettingsScreen::checkBlobStore() {
    // The form can be checked only for S3, and _checking keeps a second check from starting before
    // the first has answered.
    if (!_runner || _checking || !_blobChoiceS3) return;
    _checking = true;
    _showBlobStoreResult(tr("Проверяем подключение…"), false);
    // This pass disables the check button through _checking. The list is not locked, so the fields
    // can be edited meanwhile; the answer is about the values copied into the change below.
    _render();
    SettingsChange change{SettingsChange::checkBlobStore, _s3Secret->text()};
    change.blobStore = _blobStoreForm();
    QPointer<SettingsScreen> self(this);
    _runner(change, [self](const std::optional<QString>& error) {
        if (!self) return;
        self->_checking = false;
        if (error) self->_showBlobStoreResult(tr("Нет подключения: %1").arg(*error), false);
        else self->_showBlobStoreResult(tr("Подключение работает"), true);
        self->_render();
    });
}

void SettingsScreen::saveBlobStore() {
    if (!_runner) return;
    // Unlike a check, saving locks the list until the answer, so the fields cannot be edited by
    // mouse or keyboard under the running change. The lock is set before the call so that a runner
    // answering at once also leaves it off.
    _setBusy(true);
    _showBlobStoreResult({}, false);
    SettingsChange change{SettingsChange::saveBlobStore, _s3Secret->text()};
    change.blobStore = _blobStoreForm();
    QPointer<SettingsScreen> self(this);
    _runner(change, [self](const std::optional<QString>& error) {
        if (!self) return;
        self->_setBusy(false);
        if (error) {
            // A refusal may be long (it says how to move the blobs): in the section, not a snack bar.
            self->_showBlobStoreResult(tr("Не сохранено: %1").arg(*error), false);
            return;
        }
        // The typed secret is dropped after a save, so it neither stays in the field nor goes out
        // with the next check. After a refusal the form is kept for another try.
        self->_s3Secret->clear();
        self->_blobFormFilled = false;  // the next view fills the form from what was stored
        self->_snack->showMessage(tr("Место хранения сохранено"));
    });
}

// Brings the controls in line with _view, the unsaved blob store choice, _checking and _busy. It
// leaves the port and the S3 texts alone, so it may be called at any time without losing typed
// input.
void SettingsScreen::_render() {
    const StorageSnapshot& s = _view.snapshot;
    const AppSettings& st = s.settings;
    // A present node's own root wins over the folder in the settings; with neither, a dash is
    // shown.
    const std::string folder = s.hasNode ? s.root : st.allowedRoot.value_or(std::string());
    _folder->setText(folder.empty() ? QStringLiteral("—") : qs(folder));
    setRadio(_localOnly, _localOnlyMark, st.localOnly);
    setRadio(_relay, _relayMark, !st.localOnly);
    setRadio(_blobLocal, _blobLocalMark, !_blobChoiceS3);
    setRadio(_blobS3, _blobS3Mark, _blobChoiceS3);
    _s3Form->setVisible(_blobChoiceS3);
    _blobCheck->setVisible(_blobChoiceS3);
    _blobCheck->setEnabled(!_checking);
    // Saving is offered when S3 is chosen, or when S3 is stored and the user has gone back to the
    // folder, which is a change to save as well. With the folder both stored and chosen there is
    // nothing to save.
    _blobSave->setVisible(_blobChoiceS3 || st.blobBackend.isS3());
    // The stored secret is not put into the field; this text is the sign that one exists.
    _s3Secret->setPlaceholderText(st.blobBackend.isS3() ? tr("сохранён; оставьте пустым, чтобы не менять")
                                                        : QString());
    _renderWebPage();
    _pinTitle->setText(st.pinEnabled ? tr("PIN включён") : tr("PIN выключен"));
    _pinOff->setVisible(st.pinEnabled);
    const QString setText = st.pinEnabled ? tr("Сменить") : tr("Задать");
    _pinSet->setText(setText);
    _pinSet->setAccessibleName(setText);
    _openPairing->setChecked(st.openPairing);
    _tray->setChecked(st.minimizeToTray);
    // Start at login and language are read afresh on each pass through functions that may be
    // unset; the fallbacks are off and the system language.
    _startAtLogin->setChecked(_startAtLoginState && _startAtLoginState());
    const int language = static_cast<int>(_readLanguage ? _readLanguage() : LanguageChoice::system);
    for (int i = 0; i < 3; ++i) setRadio(_languageTiles[i], _languageMarks[i], i == language);
    _progress->setVisible(_busy);
}

void SettingsScreen::chooseLanguage(LanguageChoice choice) {
    // Choosing the current language, or having no functions set, writes nothing, but _render is
    // still needed to undo the toggle made by the click.
    if (!_readLanguage || !_writeLanguage || _readLanguage() == choice) return _render();
    const std::optional<QString> error = _writeLanguage(choice);
    _render();  // the mark follows what is stored
    if (error) return _snack->showMessage(tr("Ошибка: %1").arg(*error));
    // The stored choice is compared by the language it leads to. Moving from Russian to the system
    // choice on a system that yields Russian changes the setting but needs no restart message.
    if (languageOf(choice) != currentLanguage())
        _snack->showMessage(tr("Язык сменится после перезапуска программы"));
}

void SettingsScreen::_setBusy(bool busy) {
    // Repeated calls with the same value end here, so the filter is installed and removed once per
    // change.
    if (_busy == busy) return;
    _busy = busy;
    // The list ignores input while a change runs; the app bar (and its back arrow) stays usable.
    if (busy) qApp->installEventFilter(this);
    else qApp->removeEventFilter(this);
    _render();
}

// Installed on the application, this sees events for widgets everywhere, so it must let through
// whatever is not input to the list. Returning true swallows the event; painting and timers are
// not in the list of types, which keeps the spinner turning.
bool SettingsScreen::eventFilter(QObject* watched, QEvent* event) {
    if (!_busy || !watched->isWidgetType()) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        // The walk up the parents finds out whether the target lies inside _body. Dialogs opened
        // by this class have the screen as parent, so their chain misses _body and they keep
        // working while the list is locked.
        for (auto* w = static_cast<QWidget*>(watched); w; w = w->parentWidget())
            if (w == _body) return true;
        return false;
    default: return false;
    }
}

// Runs one change with the list locked. The lock goes on before the runner is called and comes off
// before onSuccess, so onSuccess may start another change. Without a runner nothing happens, not
// even an error message; after an error onSuccess is skipped.
void SettingsScreen::_run(const SettingsChange& change, std::function<void()> onSuccess) {
    if (!_runner) return;
    _setBusy(true);
    QPointer<SettingsScreen> self(this);
    _runner(change, [self, onSuccess = std::move(onSuccess)](const std::optional<QString>& error) {
        if (!self) return;
        if (error) self->_snack->showMessage(tr("Ошибка: %1").arg(*error));
        self->_setBusy(false);
        if (!error && onSuccess) onSuccess();
    });
}

// Cancelling either the folder choice or the question leaves everything as it was. The folder is
// copied into the callback because the answer may come after this method has returned.
void SettingsScreen::pickFolder() {
    const std::optional<QString> chosen = _picker(this);
    if (!chosen) return;
    QPointer<SettingsScreen> self(this);
    askConfirmation(this, tr("Сменить папку?"),
                    tr("Сервер перезапустится с новой папкой.\nДанные в старой папке останутся на диске."),
                    [self, folder = *chosen](bool ok) {
                        if (ok && self) self->_run({SettingsChange::updateStoragePath, folder});
                    });
}

// Only switching on asks first; switching off goes straight to the runner.
void SettingsScreen::setOpenPairing(bool value) {
    if (!value) return _run({SettingsChange::setOpenPairing, {}, false});
    QPointer<SettingsScreen> self(this);
    askConfirmation(this, tr("Разрешить вход без подтверждения?"),
                    tr("Любой, кто получил ручные данные подключения, сможет привязать устройство. Этот "
                       "режим предназначен только для изолированной тестовой сети."),
                    [self](bool ok) {
                        if (ok && self) self->_run({SettingsChange::setOpenPairing, {}, true});
                    });
}

// Returns with the dialog still open; the PIN is sent from the finished handler. The field itself
// enforces only the maximum of 12 characters, as input hints do not filter typing. An error from
// the runner appears in the snack bar after the dialog has closed.
VexDialog* SettingsScreen::configurePin() {
    auto* d = new VexDialog(tr("PIN для ручного подключения"), tr("Сохранить"), this);
    auto* label = makeLabel(tr("8–12 цифр"), TextRole::bodySmall, d);
    auto* field = new QLineEdit(d);
    field->setAccessibleName(tr("8–12 цифр"));
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
    field->setMaxLength(12);
    field->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    label->setBuddy(field);
    auto* help = makeLabel(tr("После 5 ошибок вход блокируется на минуту."), TextRole::bodySmall, d);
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
    // The field belongs to the dialog that emits finished, so its text can still be read here.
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
    if (!port) return _snack->showMessage(tr("Порт должен быть 1024–65535"));
    // A port equal to the one in the snapshot sends no change and shows no message.
    if (*port == _view.snapshot.port) return;
    QPointer<SettingsScreen> self(this);
    // The number is copied so that the success message names the port that was sent, even if the
    // field has been edited since.
    const int p = *port;
    _run({SettingsChange::updatePort, {}, false, p}, [self, p] {
        if (self) self->_snack->showMessage(tr("Порт обновлён: %1").arg(p));
    });
}

void SettingsScreen::resetOnboardingAsked() {
    QPointer<SettingsScreen> self(this);
    askConfirmation(this, tr("Сбросить настройки?"),
                    tr("Вернётся экран онбординга. Файлы на диске не удаляются."), [self](bool ok) {
                        // The runner is checked when the answer comes, because this path bypasses
                        // _run and its own check. It also skips the lock, and only an error is
                        // reported here.
                        if (!ok || !self || !self->_runner) return;
                        self->_runner({SettingsChange::resetOnboarding}, [self](const std::optional<QString>& error) {
                            if (self && error) self->_snack->showMessage(tr("Ошибка: %1").arg(*error));
                        });
                    });
}

// Asks for the file first and then the passphrase; giving up at either step sends nothing. The
// list stays unlocked while the runner works.
void SettingsScreen::exportKeysAsked() {
    const std::optional<QString> file = _pickBackupFile(this, true);
    if (!file) return;
    QPointer<SettingsScreen> self(this);
    askPassphrase(this, true, [self, file = *file](std::optional<QString> passphrase) {
        if (!self || !passphrase || !self->_runner) return;
        // The text field already carries the file path, so the passphrase travels in the separate
        // secret member.
        SettingsChange change{SettingsChange::exportKeys, file};
        change.secret = *passphrase;
        self->_runner(change, [self, file](const std::optional<QString>& error) {
            if (!self) return;
            self->_snack->showMessage(error ? tr("Ошибка: %1").arg(*error)
                                            : tr("Ключи сохранены: %1").arg(file));
        });
    });
}

}  // namespace vex::gui
