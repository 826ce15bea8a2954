/*
 * Leads the user through four fixed pages, collects a storage folder and a connection choice, and
 * hands both over in one signal at the end. The state is a handful of fields (page, folder,
 * choice, busy): a handler changes a field and calls _render, which copies the whole state into
 * the widgets. The spinner timer is the exception and sets the button's icon directly. ChoiceCard
 * follows the same idea: it reports a click and changes its mark when the wizard calls
 * setSelected. The pages must be built before the first _render, because their builders create
 * widgets it writes to.
 */
#include "ui/setup_wizard_screen.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "ui/vex_dialog.h"

namespace vex::gui {
namespace {

// Must equal the number of pages the constructor adds. The step text in _render has its own 4
// inside the translated string, so a new page means changing that too.
constexpr int kPages = 4;

// The 18 px spinner that replaces the final button's icon while busy.
QIcon spinnerIcon(int angle) {
    // The pixmap is sized in device pixels but painted in logical ones: at a ratio of 2 it holds
    // 36 x 36 pixels while the arc below still uses 18 x 18 coordinates.
    const qreal dpr = qGuiApp->devicePixelRatio();
    QPixmap pm(QSize(18, 18) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colors::onPrimary, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arcs in sixteenths of a degree, counter-clockwise, so the negated start makes a
    // growing angle turn clockwise, and 270 * 16 draws three quarters of a ring. The 2 px inset
    // leaves room for the outer half of the pen.
    p.drawArc(QRectF(2, 2, 14, 14), -angle * 16, 270 * 16);
    return QIcon(pm);
}

}  // namespace

ChoiceCard::ChoiceCard(const QString& icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), _iconName(icon) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _button = new VexTapArea("choice", this);
    _button->setCheckable(true);
    _button->setAccessibleName(title);
    _button->setAccessibleDescription(subtitle);
    _button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* row = new QHBoxLayout(_button);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    _icon = makeIconLabel(icon, 28, colors::muted, _button);
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = makeLabel(title, TextRole::titleMedium, _button);
    auto* s = makeLabel(subtitle, TextRole::bodyMedium, _button);
    s->setWordWrap(true);
    texts->addWidget(t);
    texts->addWidget(s);
    row->addLayout(texts, 1);
    _mark = makeIconLabel("radio_button_unchecked", 24, colors::muted, _button);
    row->addWidget(_mark, 0, Qt::AlignVCenter);
    // The labels cover much of the button; letting the mouse through makes the whole card react as
    // one control.
    for (QLabel* l : {_icon, t, s, _mark}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    outer->addWidget(_button);
    // A checkable button flips its own state before clicked arrives, so a click on the chosen card
    // would uncheck it. The old state is put back first, and the slot connected to the card's
    // signal may then call setSelected.
    connect(_button, &QAbstractButton::clicked, this, [this] {
        _button->setChecked(_selected);  // the selection follows the wizard, not the click
        emit clicked();
    });
}

QAbstractButton* ChoiceCard::button() const { return _button; }

// The one place where _selected changes. The pixmaps are made anew because their colour is part of
// the image.
void ChoiceCard::setSelected(bool selected) {
    _selected = selected;
    _button->setChecked(selected);
    const QColor c = selected ? colors::primary : colors::muted;
    _icon->setPixmap(iconPixmap(_iconName, 28, c));
    _mark->setPixmap(iconPixmap(selected ? "check_circle" : "radio_button_unchecked", 24, c));
}

SetupWizardScreen::SetupWizardScreen(QWidget* parent) : QWidget(parent) {
    // _pick calls this without testing it, so it must always hold a callable; an empty
    // std::function would throw there.
    _picker = &askStorageFolder;
    setFocusPolicy(Qt::StrongFocus);  // Enter reaches the wizard before any control has the focus

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(24, 20, 24, 20);
    col->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(makeIconLabel("shield", 26, colors::primary, this));
    header->addWidget(makeLabel(QStringLiteral("VEX Storage"), TextRole::titleMedium, this));
    header->addStretch(1);
    _step = makeLabel({}, TextRole::bodyMedium, this);
    header->addWidget(_step);
    col->addLayout(header);

    _progress = new QProgressBar(this);
    // _render sets the value to the page index plus one, so the first page already shows a quarter
    // and the last a full bar.
    _progress->setRange(0, kPages);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(6);
    _progress->setAccessibleName(tr("Прогресс настройки"));
    col->addWidget(_progress);

    _pages = new QStackedWidget(this);
    _pages->addWidget(_page(
        "lock", tr("Ваше личное хранилище"),
        tr("Компьютер будет хранить только шифротекст. Открыть фото, видео или сообщение в Finder нельзя: "
           "ключ расшифровки остаётся на телефоне."),
        _featureList({{tr("Файлы не читает сервер"), "visibility_off"},
                      {tr("Каждое устройство имеет свою область"), "people"}})));
    _pages->addWidget(_page("folder", tr("Где хранить данные?"),
                            tr("Выберите локальный SSD. iCloud, Dropbox и OneDrive лучше не использовать: "
                               "они могут мешать атомарной записи."),
                            _folderCard()));
    _pages->addWidget(_page("lan", tr("Как подключаться?"),
                            tr("В одной Wi‑Fi/LAN сети телефон находит ПК как AirDrop и передаёт "
                               "данные напрямую. Relay нужен для доступа вне дома."),
                            _choiceCards()));
    _pages->addWidget(_page(
        "qr_code", tr("Добавим первый телефон"),
        tr("После запуска QR появится по центру. В VEX Messenger откройте: Настройки → Личное "
           "хранилище → Сканировать QR. PIN можно добавить позже как резервный менее безопасный "
           "вариант."),
        _featureList({{tr("QR — одноразовый секрет на 5 минут"), "verified_user"},
                      {tr("Новое ручное подключение просит разрешение на ПК"), "phonelink_lock"}})));
    col->addWidget(_pages, 1);

    auto* buttons = new QHBoxLayout;
    _back = makeTextButton(tr("Назад"), "arrow_back", this);
    connect(_back, &QPushButton::clicked, this, [this] { _move(-1); });
    buttons->addWidget(_back);
    buttons->addStretch(1);
    // Created without text or icon, since both depend on the page and are filled in by _render.
    _next = makePrimaryButton({}, {}, this);
    _next->setIconSize(QSize(18, 18));
    connect(_next, &QPushButton::clicked, this, [this] {
        if (_pageIndex < kPages - 1) _move(+1);
        else _finish();
    });
    buttons->addWidget(_next);
    col->addLayout(buttons);

    _spin = new QTimer(this);
    _spin->setInterval(40);
    // 15 degrees every 40 ms makes 24 steps, or 0.96 s, for a full turn. The timer runs only after
    // _finish has started it.
    connect(_spin, &QTimer::timeout, this, [this] {
        _spinAngle = (_spinAngle + 15) % 360;
        _next->setIcon(spinnerIcon(_spinAngle));
    });
    // Has to stay last: it uses the folder label, the two cards and both buttons without null
    // checks.
    _render();
}

// Wraps the content in a centred column inside a scroll area. The stretches above and below centre
// it vertically when there is room; in a low window they shrink to nothing and the page scrolls.
// The column is capped at 680 px so that lines stay readable in a wide window.
QWidget* SetupWizardScreen::_page(const QString& icon, const QString& title, const QString& body, QWidget* content) {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes to the page's controls, not to their frame
    auto* host = new QWidget;
    auto* hostRow = new QHBoxLayout(host);
    hostRow->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(host);
    page->setMaximumWidth(680);
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(4, 12, 4, 12);
    col->setSpacing(14);
    col->addStretch(1);
    col->addWidget(makeIconLabel(icon, 52, colors::primary, page), 0, Qt::AlignHCenter);
    auto* t = makeLabel(title, TextRole::headline, page);
    t->setAlignment(Qt::AlignCenter);
    t->setWordWrap(true);
    col->addWidget(t);
    auto* b = makeLabel(body, TextRole::bodyLarge, page);
    b->setAlignment(Qt::AlignCenter);
    b->setWordWrap(true);
    col->addWidget(b);
    col->addSpacing(6);
    // The builders create the content as a child of the wizard; from here it belongs to the page
    // and is shown, hidden and deleted with it.
    content->setParent(page);
    col->addWidget(content);
    col->addStretch(1);
    hostRow->addWidget(page);
    scroll->setWidget(host);
    return scroll;
}

QWidget* SetupWizardScreen::_featureList(const QList<QPair<QString, QString>>& items) {
    auto* card = makeCard(this);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(18, 14, 18, 14);
    col->setSpacing(12);
    for (const auto& [text, icon] : items) {
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        row->addWidget(makeIconLabel(icon, 24, colors::primary, card), 0, Qt::AlignVCenter);
        auto* l = makeLabel(text, TextRole::bodyLarge, card);
        l->setWordWrap(true);
        row->addWidget(l, 1);
        col->addLayout(row);
    }
    return card;
}

// Also sets _folderPath, which _render fills, so it must run once, before the first _render.
QWidget* SetupWizardScreen::_folderCard() {
    auto* card = makeCard(this);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(18, 14, 14, 14);
    row->setSpacing(14);
    row->addWidget(makeIconLabel("folder_open", 28, colors::primary, card), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(tr("Папка хранилища"), TextRole::titleMedium, card));
    _folderPath = makeLabel(tr("Определяем…"), TextRole::bodyMedium, card);
    _folderPath->setWordWrap(true);
    _folderPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(_folderPath);
    row->addLayout(texts, 1);
    auto* change = makeSecondaryButton(tr("Изменить"), {}, card);
    connect(change, &QPushButton::clicked, this, &SetupWizardScreen::_pick);
    row->addWidget(change, 0, Qt::AlignVCenter);
    return card;
}

QWidget* SetupWizardScreen::_choiceCards() {
    auto* box = new QWidget(this);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    _localCard = new ChoiceCard("home", tr("Только локальная сеть"),
                                tr("Быстро и без внешнего адреса. Рекомендуется."), box);
    _relayCard = new ChoiceCard("public", QStringLiteral("LAN + Relay"),
                                tr("Вне дома — Relay; дома — быстрое прямое соединение."), box);
    // The cards know nothing of each other. Both handlers write the one _localOnly flag and
    // _render sets both marks from it, so exactly one card is selected.
    connect(_localCard, &ChoiceCard::clicked, this, [this] { _localOnly = true; _render(); });
    connect(_relayCard, &ChoiceCard::clicked, this, [this] { _localOnly = false; _render(); });
    // A focused card's button gets the arrow keys itself, so they are caught here before it
    // handles them.
    _localCard->button()->installEventFilter(this);
    _relayCard->button()->installEventFilter(this);
    col->addWidget(_localCard);
    col->addWidget(_relayCard);
    return box;
}

// Gets Enter when the wizard has the focus or when the focused child leaves the key unhandled.
// While the setup runs the button is disabled, and the key goes on to the base class.
void SetupWizardScreen::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && _next->isEnabled()) {
        _next->animateClick();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Up and Left choose the local card, Down and Right the relay card, with no wrapping: Up on the
// local card leaves it chosen. Returning true consumes the key, so the button does not act on it
// as well.
bool SetupWizardScreen::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    const bool up = key == Qt::Key_Up || key == Qt::Key_Left;
    const bool down = key == Qt::Key_Down || key == Qt::Key_Right;
    if (!up && !down) return QWidget::eventFilter(watched, event);
    // Like a radio group: the arrow keys move the choice and the focus with it.
    _localOnly = up;
    _render();
    (up ? _localCard : _relayCard)->button()->setFocus(Qt::TabFocusReason);
    return true;
}

// The first known folder wins: a default that arrives after the user has picked one, or after an
// earlier default, changes nothing. An empty path leaves the placeholder in place.
void SetupWizardScreen::setDefaultStoragePath(const QString& path) {
    if (_storagePath || path.isEmpty()) return;
    _storagePath = path;
    _render();
}

void SetupWizardScreen::_pick() {
    const std::optional<QString> chosen = _picker(this);
    if (!chosen || chosen->isEmpty()) return;  // cancelled: keep the current folder
    _storagePath = *chosen;
    _render();
}

// The clamp keeps the index in 0..3, so going back from page 0 stays there. After a move the
// control that had the focus may sit on a hidden page, or be the Back button that page 0 hides;
// the wizard then takes the focus itself, so that Enter keeps working.
void SetupWizardScreen::_move(int delta) {
    if (_busy) return;
    _pageIndex = std::clamp(_pageIndex + delta, 0, kPages - 1);
    _render();
    // The page's controls change: the keys go to the wizard until Tab moves on.
    if (!focusWidget() || !focusWidget()->isVisible()) setFocus(Qt::OtherFocusReason);
}

// Without a folder the press does nothing and no signal is sent. The busy flag is set before the
// signal, so a second press cannot send it again and a slot already finds isBusy() true.
void SetupWizardScreen::_finish() {
    if (_busy || !_storagePath) return;
    _busy = true;
    _spin->start();
    _render();
    emit finishRequested(*_storagePath, _localOnly);
}

// Safe to repeat at any time, as it derives everything from the fields and changes none of them.
void SetupWizardScreen::_render() {
    _step->setText(tr("Шаг %1 из 4").arg(_pageIndex + 1));
    _progress->setValue(_pageIndex + 1);
    _pages->setCurrentIndex(_pageIndex);
    _folderPath->setText(_storagePath.value_or(tr("Определяем…")));
    _localCard->setSelected(_localOnly);
    _relayCard->setSelected(!_localOnly);
    _back->setVisible(_pageIndex > 0);
    _back->setEnabled(!_busy);
    const QString label = _pageIndex == 0             ? tr("Начать")
                          : _pageIndex < kPages - 1   ? tr("Продолжить")
                                                      : tr("Запустить и показать QR");
    _next->setText(label);
    _next->setAccessibleName(label);
    // While busy the current spinner frame is kept; setting the page's icon here would make it
    // flash until the next tick.
    if (_busy) _next->setIcon(spinnerIcon(_spinAngle));
    else _next->setIcon(vexIcon(_pageIndex < kPages - 1 ? "arrow_forward" : "qr_code", colors::onPrimary, 18));
    // This also stops Enter, because keyPressEvent checks whether the button is enabled.
    _next->setEnabled(!_busy);
    _next->setLayoutDirection(Qt::LeftToRight);
}

}  // namespace vex::gui
