/*
 * Draws the main screen from the latest NodeView and turns clicks into signals. The constructor
 * builds the widgets once; after that setView stores each view, _render rewrites the texts and
 * states from it, and _armExpiry sets a timer for the pairing code's end. State is never changed
 * here in answer to a click: the request goes out and the screen changes when a new view comes
 * back. The free functions at the top build the relay, remote access and diagnostics texts from
 * the values they are given.
 */
#include "ui/home_screen.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <tuple>

#include "theme/format.h"
#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "ui/pairing_dialog.h"
#include "util/display_text.h"

namespace vex::gui {
namespace {

// Whole seconds since the Unix epoch, the unit in which a pairing code's expiresAt is compared.
// This is the default for _clock.
std::int64_t systemSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Draws in logical units on a pixmap sized for the screen: at a ratio of 2 it holds 20×20 pixels
// but still counts as 10×10, so the dot stays sharp and fills the label exactly.
QPixmap dotPixmap(const QColor& color) {
    const qreal dpr = qGuiApp->devicePixelRatio();
    QPixmap pm(QSize(10, 10) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, 10, 10));
    return pm;
}

}  // namespace

// Gives one line when no relay is active, otherwise the connection state and, if the relay was
// ever heard, a second line with that time. A missing problem text is replaced by a general "no
// link" reason.
QStringList relayDiagnostics(const StorageSnapshot& s) {
    if (!s.relayActive) return {QStringLiteral("Relay: ") + HomeScreen::tr("не настроен")};
    const QString reason = s.relayProblem ? qs(*s.relayProblem) : HomeScreen::tr("нет связи с реле");
    QStringList lines{QStringLiteral("Relay: ") +
                      (s.relayConnected ? HomeScreen::tr("подключён") : HomeScreen::tr("нет связи — %1").arg(reason))};
    if (s.relayLastHeard)
        lines << QStringLiteral("Relay: ") + HomeScreen::tr("последний ответ %1").arg(qs(formatTimestamp(*s.relayLastHeard)));
    return lines;
}

// An inactive relay is no failure, so only the local network is mentioned. A reason is given only
// when the relay is active but not connected.
QString remoteAccessText(const StorageSnapshot& s) {
    if (!s.relayActive) return HomeScreen::tr("Сейчас доступно в локальной сети.");
    if (s.relayConnected) return HomeScreen::tr("Удалённый доступ тоже готов.");
    return HomeScreen::tr("Удалённый доступ сейчас недоступен: %1")
        .arg(s.relayProblem ? qs(*s.relayProblem) : HomeScreen::tr("нет связи с реле"));
}

// Builds the text line by line: port, mDNS, the relay lines as given, Discovery. The LAN line is
// added only when there are addresses, each joined with the same port, so two addresses on port
// 8080 give two URLs separated by a comma.
QString diagnosticsText(int port, bool mdns, const QStringList& relay, bool discovery,
                        const std::vector<std::string>& addresses) {
    QStringList lines;
    lines << HomeScreen::tr("Порт: %1").arg(port);
    lines << QStringLiteral("mDNS: ") + (mdns ? HomeScreen::tr("активен") : HomeScreen::tr("недоступен"));
    lines << relay;
    lines << QStringLiteral("Discovery: ") +
                 (discovery ? HomeScreen::tr("зарегистрирован") : HomeScreen::tr("не настроен"));
    if (!addresses.empty()) {
        QStringList urls;
        for (const auto& a : addresses) urls << QStringLiteral("http://%1:%2").arg(qs(a)).arg(port);
        lines << QStringLiteral("LAN: ") + urls.join(QStringLiteral(", "));
    }
    return lines.join(QLatin1Char('\n'));
}

// The order matters at the end: _render touches nearly every widget made here and reads _clock
// through _hasCode, so it has to run after all of them are built.
HomeScreen::HomeScreen(QWidget* parent) : QWidget(parent), _clock(systemSeconds) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(_buildAppBar());

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    _column = new QVBoxLayout(body);
    _column->setContentsMargins(20, 8, 20, 24);
    _column->setSpacing(16);

    _intro = new VexPageIntro("rocket_launch", tr("Закончим настройку"),
                              tr("Папка выбрана и сервер работает. Осталось подключить телефон."), body);
    _column->addWidget(_intro);
    _column->addWidget(_buildSetupProgress());
    _column->addWidget(_buildStatusCard());
    _column->addWidget(_buildQuickActions());

    _requests = new QWidget(body);
    _requestsColumn = new QVBoxLayout(_requests);
    _requestsColumn->setContentsMargins(0, 0, 0, 0);
    _requestsColumn->setSpacing(10);
    // This heading stays item 0 of the column; _renderRequests removes and adds cards only after
    // it.
    _requestsColumn->addWidget(makeLabel(tr("Запросы доступа"), TextRole::titleMedium, _requests));
    _requests->setVisible(false);
    _column->addWidget(_requests);

    _pairHeading = makeLabel(tr("Шаг 3 из 3 · Подключите телефон"), TextRole::headline, body);
    _pairHeading->setWordWrap(true);
    _column->addWidget(_pairHeading);
    auto* hint = makeLabel(tr("Откройте VEX Messenger → Настройки → Личное хранилище. Нажмите «Сканировать "
                              "QR». Код одноразовый и живёт 5 минут."),
                           TextRole::bodySmall, body);
    hint->setProperty("textColor", "onSurface");
    hint->setWordWrap(true);
    _column->addWidget(hint);
    _pairButton = makePrimaryButton(tr("Подключить телефон"), "link", body);
    connect(_pairButton, &QPushButton::clicked, this, &HomeScreen::_showPairing);
    _column->addWidget(_pairButton, 0, Qt::AlignLeft);
    _column->addWidget(_buildTechnical());
    _column->addStretch(1);
    // The body was made without a parent; the scroll area takes ownership of it here.
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    _snack = new VexSnackBar(this);
    _expiry = new QTimer(this);
    _expiry->setSingleShot(true);
    _expiry->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early, before the second has come
    connect(_expiry, &QTimer::timeout, this, &HomeScreen::expireCode);
    // The default timer: a number of milliseconds starts it, nothing stops it. setExpiryTimer can
    // put another in its place.
    _expiryTimer = [this](std::optional<std::int64_t> inMs) {
        // QTimer takes an int, and a wait of 30 days would be 2 592 000 000 ms, above its limit of
        // 2 147 483 647. The cap of one day, 86 400 000 ms, fits.
        if (inMs) _expiry->start(int(std::min<std::int64_t>(*inMs, 24 * 3600 * 1000)));
        else _expiry->stop();
    };
    _render();
}

// %n lets the translation choose the plural form that goes with the count.
QString HomeScreen::devicesText(int count) { return tr("%n устройств", nullptr, count); }

// Hands the waiting over to another timer. The built-in one is stopped so that a code is not
// expired twice, and _armedFor is cleared because _armExpiry would otherwise see an unchanged
// expiry and never tell the new timer. The new timer has to lead to expireCode itself.
void HomeScreen::setExpiryTimer(ExpiryTimer timer) {
    _expiry->stop();
    _expiryTimer = std::move(timer);
    _armedFor.reset();
    _armExpiry();
}

// Sets the timer for the current code. With expiresAt 1300 and the clock at 1000, 300 seconds are
// left and the timer gets 300 000 ms. Without a code the timer is stopped.
void HomeScreen::_armExpiry() {
    const auto& code = _view.snapshot.activePairCode;
    const std::optional<std::int64_t> expiresAt = code ? std::optional(code->expiresAt) : std::nullopt;
    // Views come often with the same code; its timer is then left running. Only a new expiry, or
    // the code's coming or going, gets past this line.
    if (expiresAt == _armedFor) return;
    _armedFor = expiresAt;
    if (!expiresAt) return _expiryTimer(std::nullopt);
    const std::int64_t left = *expiresAt - _clock();
    // Zero seconds left counts as expired, in step with _hasCode, which wants the clock to be
    // strictly before expiresAt.
    if (left > 0) return _expiryTimer(left * 1000);
    _expiryTimer(std::nullopt);
    QTimer::singleShot(0, this, &HomeScreen::expireCode);  // already past: after this view, not inside it
}

// Draws again first, so that the pairing button drops "Новый код", then reports the end. The code
// stays in _view and _armedFor keeps its expiry, so another view with the same code does not arm
// the timer again.
void HomeScreen::expireCode() {
    _render();
    emit codeExpired();
}

QWidget* HomeScreen::_buildAppBar() {
    auto* bar = new VexAppBar(tr("Личное хранилище"), this);
    // Each entry names the signal its button emits. The click is connected straight to that
    // signal, so a new button needs only a new row here.
    const std::tuple<const char*, QString, void (HomeScreen::*)()> items[] = {
        {"inventory_2", tr("Содержимое хранилища"), &HomeScreen::storageBrowserRequested},
        {"receipt_long", tr("Журнал операций"), &HomeScreen::activityRequested},
        {"settings", tr("Настройки"), &HomeScreen::settingsRequested},
        {"devices", tr("Сопряжённые пиры"), &HomeScreen::peersRequested},
    };
    for (const auto& [icon, tip, signal] : items) {
        auto* b = makeIconButton(icon, tip, bar);
        connect(b, &QToolButton::clicked, this, signal);
        bar->addAction(b);
    }
    return bar;
}

// Builds the three-step progress card with placeholders; _render fills in the count, the bar, the
// icons and the step texts.
QWidget* HomeScreen::_buildSetupProgress() {
    auto* card = new VexSectionCard(this);
    auto* col = card->column();
    auto* head = new QHBoxLayout;
    head->addWidget(makeLabel(tr("Настройка"), TextRole::titleMedium, card));
    head->addStretch(1);
    _setupCount = makeLabel(QStringLiteral("0 / 3"), TextRole::bodyMedium, card);
    head->addWidget(_setupCount);
    col->addLayout(head);
    _setupBar = new QProgressBar(card);
    VexTheme::setStyleClass(_setupBar, "thin");
    _setupBar->setRange(0, 3);
    _setupBar->setTextVisible(false);
    _setupBar->setFixedHeight(3);
    _setupBar->setAccessibleName(tr("Настройка"));
    col->addWidget(_setupBar);
    // The row order must match the steps and texts arrays in _render, which use the same index.
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        _stepIcons[i] = makeIconLabel("radio_button_unchecked", 20, colors::onSurface, card);
        _stepTexts[i] = makeLabel({}, TextRole::bodyLarge, card);
        _stepTexts[i]->setWordWrap(true);
        row->addWidget(_stepIcons[i], 0, Qt::AlignVCenter);
        row->addWidget(_stepTexts[i], 1);
        col->addLayout(row);
    }
    _showQr = makePrimaryButton(tr("Показать QR для телефона"), "qr_code", card);
    connect(_showQr, &QPushButton::clicked, this, &HomeScreen::_showPairing);
    col->addWidget(_showQr, 0, Qt::AlignLeft);
    return card;
}

QWidget* HomeScreen::_buildStatusCard() {
    auto* card = makeCard(this);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(18, 14, 18, 14);
    col->setSpacing(8);
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    _dot = new QLabel(card);
    _dot->setFixedSize(10, 10);
    head->addWidget(_dot, 0, Qt::AlignVCenter);
    _statusTitle = makeLabel(tr("Сервер остановлен"), TextRole::titleMedium, card);
    head->addWidget(_statusTitle, 1, Qt::AlignVCenter);
    _switch = new VexSwitch(card);
    _switch->setAccessibleName(tr("Сервер"));
    // The service itself flips the state; the switch only asks.
    connect(_switch, &VexSwitch::clicked, this, [this] {
        // The click has already moved the switch, so it is put back to the last known state before
        // asking. It moves for good when a view with the new serverRunning is rendered; if the
        // request fails, it still shows the truth.
        _switch->setChecked(_view.snapshot.serverRunning);
        emit toggleServerRequested();
    });
    head->addWidget(_switch, 0, Qt::AlignVCenter);
    col->addLayout(head);

    // The blobs' store cannot be reached: shown whether or not the server runs.
    _blobStoreProblem = new QWidget(card);
    auto* problem = new QHBoxLayout(_blobStoreProblem);
    problem->setContentsMargins(20, 0, 0, 0);
    problem->setSpacing(8);
    problem->addWidget(makeIconLabel("warning", 18, colors::error, _blobStoreProblem), 0, Qt::AlignTop);
    _blobStoreProblemText = makeLabel({}, TextRole::bodyMedium, _blobStoreProblem);
    _blobStoreProblemText->setWordWrap(true);
    _blobStoreProblemText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _blobStoreProblemText->setStyleSheet(QStringLiteral("color: %1;").arg(colors::error.name()));
    problem->addWidget(_blobStoreProblemText, 1);
    _blobStoreProblem->hide();
    col->addWidget(_blobStoreProblem);

    // Everything under this widget is hidden while the server is stopped, which is why the store
    // problem above is kept outside it.
    _statusDetails = new QWidget(card);
    auto* details = new QVBoxLayout(_statusDetails);
    details->setContentsMargins(20, 0, 0, 0);
    details->setSpacing(6);
    _mdnsText = makeLabel({}, TextRole::bodyMedium, _statusDetails);
    _mdnsText->setWordWrap(true);
    _relayText = makeLabel({}, TextRole::bodySmall, _statusDetails);
    _relayText->setWordWrap(true);
    details->addWidget(_mdnsText);
    details->addWidget(_relayText);
    auto* diag = new VexExpandableSection(tr("Диагностика"), {}, _statusDetails);
    _diagnostics = makeLabel({}, TextRole::monoSmall, diag);
    _diagnostics->setProperty("textColor", "onSurface");
    _diagnostics->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _diagnostics->setWordWrap(true);
    _diagnostics->setTextInteractionFlags(Qt::TextSelectableByMouse);
    diag->content()->addWidget(_diagnostics);
    details->addWidget(diag);
    col->addWidget(_statusDetails);
    return card;
}

QWidget* HomeScreen::_buildQuickActions() {
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // Makes one tile and, if asked, hands out its subtitle label so that _render can update it.
    // The last tile passes nullptr because its subtitle never changes. The subtitle's parent must
    // remain the tile itself: _render reaches the tile through parentWidget().
    auto make = [&](const char* icon, const QString& title, QLabel** subtitleOut, const QString& subtitle,
                    void (HomeScreen::*signal)()) {
        auto* b = new VexTapArea("quickAction", box);
        b->setAccessibleName(title);
        connect(b, &QAbstractButton::clicked, this, signal);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
        auto* col = new QVBoxLayout(b);
        col->setContentsMargins(14, 12, 10, 12);
        col->setSpacing(4);
        auto* top = new QHBoxLayout;
        top->addWidget(makeIconLabel(icon, 24, colors::primary, b));
        top->addStretch(1);
        top->addWidget(makeIconLabel("chevron_right", 20, colors::muted, b));
        col->addLayout(top);
        auto* t = makeLabel(title, TextRole::labelLarge, b);
        auto* s = makeLabel(subtitle, TextRole::bodySmall, b);
        t->setProperty("textColor", "onSurface");
        // Lets the mouse through the two labels, so that pointing at or pressing the words acts on
        // the tile beneath.
        for (QLabel* l : {t, s}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
        col->addWidget(t);
        col->addWidget(s);
        if (subtitleOut) *subtitleOut = s;
        row->addWidget(b, 1);
    };
    make("devices", tr("Устройства"), &_devicesCount, QStringLiteral("0"), &HomeScreen::peersRequested);
    make("inventory_2", tr("Хранилище"), &_storageUsage, QStringLiteral("0 B · 0"),
         &HomeScreen::storageBrowserRequested);
    make("receipt_long", tr("События"), nullptr, tr("Журнал"), &HomeScreen::activityRequested);
    return box;
}

QWidget* HomeScreen::_buildTechnical() {
    auto* section = new VexExpandableSection(tr("Технические сведения"),
                                             tr("Адреса, папка и ключи — обычно открывать не нужно"), this);
    // Adds a row with a label, a value and a copy button, and hands the value label out for
    // _render to fill.
    auto addRow = [&](const QString& label, const QString& copyLabel, QLabel** valueOut) {
        auto* row = new QHBoxLayout;
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* l = makeLabel(label, TextRole::bodySmall, section);
        QFont f = l->font();
        f.setWeight(QFont::Medium);
        f.setPixelSize(13);
        l->setFont(f);
        texts->addWidget(l);
        auto* v = makeLabel(QStringLiteral("—"), TextRole::monoSmall, section);
        v->setProperty("textColor", "onSurface");
        v->setWordWrap(true);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(v);
        row->addLayout(texts, 1);
        auto* copyButton = makeIconButton("content_copy", tr("Копировать"), section, 18);
        // The label is captured, not its text, so the button copies the value shown at the click
        // and not the dash the row was built with.
        connect(copyButton, &QToolButton::clicked, this, [this, v, copyLabel] {
            const QString value = v->text();
            // The dash only marks a missing value, so an empty text is passed on in its place. It
            // must be the same character that _render writes.
            copy(copyLabel, value == QStringLiteral("—") ? QString() : value);
        });
        row->addWidget(copyButton, 0, Qt::AlignVCenter);
        section->content()->addLayout(row);
        *valueOut = v;
    };
    addRow(tr("Папка"), tr("Папка"), &_folderValue);
    addRow(QStringLiteral("Fingerprint"), QStringLiteral("Fingerprint"), &_fingerprintValue);
    addRow(tr("Публичный ключ"), tr("Ключ"), &_pubkeyValue);
    return section;
}

// The view is stored first because _render and _armExpiry read it from _view. An open pairing
// dialog gets the same view, so it follows the screen.
void HomeScreen::setView(const NodeView& view) {
    _view = view;
    _haveView = true;
    _render();
    _armExpiry();
    if (_dialog) _dialog->setView(_view);
    // Right after the setup wizard the dialog opens once, by itself, after this frame.
    if (_view.snapshot.showPairingAfterOnboarding && !_afterOnboardingHandled) {
        _afterOnboardingHandled = true;
        // With this as the context, Qt drops the call if the screen is destroyed before it runs.
        // The signal goes first, so the flag is reported as taken before pairing is asked for.
        QTimer::singleShot(0, this, [this] {
            emit pairingAfterOnboardingTaken();
            _showPairing();
        });
    }
}

// Compares with the clock at each call, because a view may still hold a code whose time has
// passed.
bool HomeScreen::_hasCode() const {
    const auto& code = _view.snapshot.activePairCode;
    return code && _clock() < code->expiresAt;
}

// Shared by both pairing buttons and the start after setup. It only asks, and only while the
// server runs; the dialog itself is opened by openPairingDialog.
void HomeScreen::_showPairing() {
    if (!_view.snapshot.serverRunning) return;
    emit pairPhoneRequested();
}

// One dialog at a time: a call while one is open changes nothing. Its approve and deny signals are
// passed on as the screen's own, so requests answered in the dialog and on the cards leave by the
// same way.
void HomeScreen::openPairingDialog() {
    if (_dialog) return;
    _dialog = new PairingDialog(_view, this);
    connect(_dialog, &PairingDialog::approveRequested, this, &HomeScreen::approveRequested);
    connect(_dialog, &PairingDialog::denyRequested, this, &HomeScreen::denyRequested);
    // Copying goes through this screen, which writes the clipboard and shows the message in its
    // snack bar.
    connect(_dialog, &PairingDialog::copyRequested, this,
            [this](const QString& text) { copy(tr("Код подключения"), text); });
    // The dialog was created after the snack bar, so the bar is raised again to keep its message
    // in front.
    _snack->raise();
}

void HomeScreen::copy(const QString& label, const QString& text) {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    _snack->showMessage(tr("%1 скопировано").arg(label));
}

// Rewrites the whole screen from _view. Apart from the intro and the request cards, which are
// rebuilt only on a change, widgets are kept and just given new values, so it can run at any time,
// as it does in expireCode without a new view.
void HomeScreen::_render() {
    const StorageSnapshot& s = _view.snapshot;
    const bool paired = !s.peers.empty();
    const bool folderChosen = !s.root.empty();

    // The intro is replaced only when the first phone appears or the last one goes; otherwise each
    // view would build a new one.
    if (paired != _introPaired) {
        auto* intro = paired ? new VexPageIntro("shield", tr("Хранилище готово"),
                                                tr("Ваши устройства могут хранить здесь E2EE-файлы. Этот "
                                                   "ПК не знает их содержимое."),
                                                _intro->parentWidget())
                             : new VexPageIntro("rocket_launch", tr("Закончим настройку"),
                                                tr("Папка выбрана и сервер работает. Осталось подключить "
                                                   "телефон."),
                                                _intro->parentWidget());
        // replaceWidget hands back the old layout item, which the caller must delete. That does
        // not delete the old intro widget, so it is hidden at once and deleted later; without the
        // hide it could stay visible over the new one until then.
        delete _column->replaceWidget(_intro, intro);
        _intro->hide();
        _intro->deleteLater();
        _intro = intro;
        _intro->show();
        _introPaired = paired;
    }

    // Each step counts on its own, not in sequence: a chosen folder and a running server without a
    // phone give 2, shown as "2 / 3", and stopping the server brings it down to 1.
    const bool steps[3] = {folderChosen, s.serverRunning, paired};
    const int done = int(steps[0]) + int(steps[1]) + int(steps[2]);
    _setupCount->setText(QStringLiteral("%1 / 3").arg(done));
    _setupBar->setValue(done);
    const QString texts[3] = {tr("Папка для шифротекста выбрана"), tr("Хранилище запущено"),
                              paired ? tr("Телефон подключён") : tr("Подключите телефон")};
    for (int i = 0; i < 3; ++i) {
        _stepIcons[i]->setPixmap(steps[i] ? iconPixmap("check_circle", 20, colors::running)
                                          : iconPixmap("radio_button_unchecked", 20, colors::onSurface));
        _stepTexts[i]->setText(texts[i]);
    }
    _showQr->setVisible(!paired);
    // Disabled in the same case in which _showPairing would return without asking, so a button
    // that can be pressed has an effect.
    _showQr->setEnabled(s.serverRunning);

    _dot->setPixmap(dotPixmap(s.serverRunning ? colors::running : colors::outline));
    _statusTitle->setText(s.serverRunning ? tr("Сервер запущен") : tr("Сервер остановлен"));
    _switch->setChecked(s.serverRunning);
    // Without a node there is nothing to start or stop, so the switch is locked.
    _switch->setEnabled(s.hasNode);
    _statusDetails->setVisible(s.serverRunning);
    _blobStoreProblem->setVisible(s.blobStoreProblem.has_value());
    _blobStoreProblemText->setText(s.blobStoreProblem ? qs(*s.blobStoreProblem) : QString());
    _mdnsText->setText(s.mdnsActive ? tr("Телефон сможет найти хранилище в вашей домашней сети.")
                                    : tr("Сервер работает, но автопоиск в домашней сети недоступен."));
    _relayText->setText(remoteAccessText(s));
    _diagnostics->setText(diagnosticsText(s.port, s.mdnsActive, relayDiagnostics(s), s.discoveryRegistered, _view.addresses));

    // The count goes to the label and the spoken description to its parent, the tile made in
    // _buildQuickActions, since the tile is what takes the focus and the click.
    _devicesCount->setText(QString::number(s.peers.size()));
    // The tile shows the bare number; a screen reader says what it counts.
    _devicesCount->parentWidget()->setAccessibleDescription(devicesText(int(s.peers.size())));
    _storageUsage->setText(qs(formatBytes(s.usage.bytes)) + QStringLiteral(" · ") + QString::number(s.usage.files));

    _renderRequests(s.pendingRequests);

    _pairHeading->setText(paired ? tr("Добавить ещё одно устройство")
                                 : tr("Шаг 3 из 3 · Подключите телефон"));
    // An expired code counts as none, so the label returns to "Подключить телефон" when expireCode
    // renders again. The accessible name is set along with the text to keep the two equal.
    const QString pairLabel = _hasCode() ? tr("Новый код") : tr("Подключить телефон");
    _pairButton->setText(pairLabel);
    _pairButton->setAccessibleName(pairLabel);
    _pairButton->setEnabled(s.serverRunning);

    // A value that is not known is shown as a dash, which the copy buttons in _buildTechnical
    // recognise.
    _folderValue->setText(folderChosen ? qs(s.root) : QStringLiteral("—"));
    _fingerprintValue->setText(s.fingerprint ? qs(*s.fingerprint) : QStringLiteral("—"));
    _pubkeyValue->setText(s.storagePubkey ? qs(*s.storagePubkey) : QStringLiteral("—"));
}

// Shows one card for each waiting request, in the order given. The ids are compared with those on
// screen, and the cards are rebuilt only when an id was added, removed or moved.
void HomeScreen::_renderRequests(const std::vector<PendingPairRequest>& requests) {
    std::vector<std::string> ids;
    for (const auto& r : requests) ids.push_back(r.requestId);
    if (ids == _shownRequestIds) return;  // rebuilding every second would drop a pressed button
    _shownRequestIds = ids;
    // Item 0 is the heading, so removal always takes item 1 until only the heading is left. With
    // three cards the count goes 4, 3, 2, 1.
    while (_requestsColumn->count() > 1) {
        QLayoutItem* item = _requestsColumn->takeAt(1);
        // Deleted later, not at once: this can run inside the click of a card's own button, if the
        // answer to its signal brings a new view straight away. The layout item belongs to the
        // caller after takeAt and can go immediately.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    for (const auto& r : requests) {
        auto* card = makeCard(_requests, "requestCard");
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(16, 14, 12, 14);
        row->setSpacing(12);
        row->addWidget(makeIconLabel("phonelink_lock", 28, colors::onSurface, card), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        // Name and id come from the phone: plain text only.
        auto* title = makeLabel(qs(r.name.empty() ? r.nodeId : isolatedName(r.name)), TextRole::titleMedium, card);
        title->setWordWrap(true);
        auto* body = makeLabel(tr("Телефон просит доступ к хранилищу. Разрешайте только если запрос сейчас "
                                  "инициировали вы.\nID: %1")
                                   .arg(qs(r.nodeId)),
                               TextRole::bodyMedium, card);
        body->setWordWrap(true);
        texts->addWidget(title);
        texts->addWidget(body);
        row->addLayout(texts, 1);
        // The buttons keep their own copy of the id, because the request list passed in may be
        // gone by the time they are pressed.
        const QString id = qs(r.requestId);
        auto* deny = makeIconButton("close", tr("Отклонить"), card);
        deny->setIcon(vexIcon("close", colors::onSurface, 24));
        connect(deny, &QToolButton::clicked, this, [this, id] { emit denyRequested(id); });
        auto* approve = makePrimaryButton(tr("Разрешить"), {}, card);
        connect(approve, &QPushButton::clicked, this, [this, id] { emit approveRequested(id); });
        row->addWidget(deny, 0, Qt::AlignVCenter);
        row->addWidget(approve, 0, Qt::AlignVCenter);
        _requestsColumn->addWidget(card);
        // A child added to a parent that is already visible stays hidden until it is shown.
        card->show();
    }
    // Hides the heading together with the cards when nobody is waiting.
    _requests->setVisible(!requests.empty());
}

}  // namespace vex::gui
