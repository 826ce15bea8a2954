/*
 * Builds the widgets the screens share, from styled buttons and cards to an app bar, a switch and
 * a snack bar. Most of the look comes from a style class set through VexTheme::setStyleClass,
 * while icons, tiles and the switch take their colours in code. Layouts arrange most of the
 * widgets, but the app bar and the snack bar compute their own geometry in a _place method, which
 * has to run again whenever their content or the available size changes. Ownership follows the Qt
 * parent.
 */
#include "theme/vex_components.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <algorithm>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "theme/icons.h"
#include "theme/vex_theme.h"

namespace vex::gui {
namespace {

// The common builder behind the primary, secondary and text buttons, which differ only in style
// class and icon colour. An empty icon name leaves the button with text alone.
QPushButton* makeButton(const QString& text, const QString& icon, const char* cls, const QColor& iconColor,
                        QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    VexTheme::setStyleClass(b, cls);
    if (!icon.isEmpty()) {
        b->setIcon(vexIcon(icon, iconColor, 20));
        b->setIconSize(QSize(20, 20));
    }
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::TabFocus);  // the focus ring follows the keyboard, not clicks
    return b;
}

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(alpha);
    return c;
}

// An accent-tinted rounded tile holding an icon in the accent colour.
QLabel* makeTile(const QString& icon, int tile, int iconSize, int radius, double alpha, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setFixedSize(tile, tile);
    l->setAlignment(Qt::AlignCenter);
    l->setPixmap(iconPixmap(icon, iconSize, colors::primary));
    const QColor bg = withAlpha(colors::primary, alpha);
    // The alpha goes into the sheet as an integer from 0 to 255, so 0.14 becomes about 36.
    l->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, %4); border-radius: %5px;")
                         .arg(bg.red()).arg(bg.green()).arg(bg.blue()).arg(bg.alpha()).arg(radius));
    return l;
}

}  // namespace

QPushButton* makePrimaryButton(const QString& text, const QString& icon, QWidget* parent) {
    return makeButton(text, icon, "primary", colors::onPrimary, parent);
}
QPushButton* makeSecondaryButton(const QString& text, const QString& icon, QWidget* parent) {
    return makeButton(text, icon, "secondary", colors::primary, parent);
}
QPushButton* makeTextButton(const QString& text, const QString& icon, QWidget* parent) {
    return makeButton(text, icon, "text", colors::primary, parent);
}
QFrame* makeCard(QWidget* parent, const char* styleClass) {
    auto* card = new QFrame(parent);
    VexTheme::setStyleClass(card, styleClass);
    return card;
}

QToolButton* makeIconButton(const QString& icon, const QString& tooltip, QWidget* parent, int iconSize) {
    auto* b = new QToolButton(parent);
    b->setIcon(vexIcon(icon, colors::muted, iconSize));
    b->setIconSize(QSize(iconSize, iconSize));
    b->setToolTip(tooltip);
    // The button shows no text, so the tooltip also serves as the name that assistive tools read.
    b->setAccessibleName(tooltip);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoRaise(true);
    return b;
}

VexPageIntro::VexPageIntro(const QString& icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QFrame(parent) {
    VexTheme::setStyleClass(this, "panel");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 18, 18, 18);
    row->setSpacing(14);
    // Aligned to the top, so the tile stays beside the title when the subtitle wraps over several
    // lines.
    row->addWidget(makeTile(icon, 48, 26, 14, 0.14, this), 0, Qt::AlignTop);
    auto* col = new QVBoxLayout;
    col->setSpacing(4);
    _title = makeLabel(title, TextRole::titleLarge, this);
    _subtitle = makeLabel(subtitle, TextRole::bodyMedium, this);
    _title->setWordWrap(true);
    _subtitle->setWordWrap(true);
    col->addWidget(_title);
    col->addWidget(_subtitle);
    row->addLayout(col, 1);
}

QString VexPageIntro::title() const { return _title->text(); }
QString VexPageIntro::subtitle() const { return _subtitle->text(); }

VexEmptyState::VexEmptyState(const QString& icon, const QString& title, const QString& message,
                             const QString& actionLabel, QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QHBoxLayout(this);
    // This stretch and the equal one at the end centre the box, which grows to at most 520 pixels
    // however wide the page is.
    outer->addStretch(1);
    auto* box = new QWidget(this);
    box->setMaximumWidth(520);
    auto* col = new QVBoxLayout(box);
    col->setSpacing(12);
    col->addWidget(makeTile(icon, 72, 34, 22, 0.12, box), 0, Qt::AlignHCenter);
    auto* t = makeLabel(title, TextRole::titleLarge, box);
    t->setAlignment(Qt::AlignCenter);
    t->setWordWrap(true);
    col->addWidget(t);
    auto* m = makeLabel(message, TextRole::bodyMedium, box);
    m->setAlignment(Qt::AlignCenter);
    m->setWordWrap(true);
    col->addWidget(m);
    auto* button = makePrimaryButton(actionLabel, "arrow_forward", box);
    // Signal to signal: the click is only passed on, and the screen that connects to
    // actionTriggered decides what happens.
    connect(button, &QPushButton::clicked, this, &VexEmptyState::actionTriggered);
    col->addSpacing(8);
    col->addWidget(button, 0, Qt::AlignHCenter);
    outer->addWidget(box, 0, Qt::AlignVCenter);
    outer->addStretch(1);
}

VexSectionCard::VexSectionCard(QWidget* parent) : QFrame(parent) {
    VexTheme::setStyleClass(this, "panel");
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(18, 16, 18, 16);
    _column->setSpacing(10);
}

VexExpandableSection::VexExpandableSection(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);

    // The header is a checkable button, and its checked state is the only record of whether the
    // section is open. A click toggles it, and toggled then leads to setExpanded.
    _header = new VexTapArea("tile", this);
    _header->setAccessibleName(title);
    _header->setCheckable(true);
    _header->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(_header);
    row->setContentsMargins(4, 8, 4, 8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = makeLabel(title, TextRole::titleMedium, _header);
    // The labels lie on top of the header; letting mouse events through makes a click on the text
    // count as a click on the header.
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(t);
    if (!subtitle.isEmpty()) {
        auto* s = makeLabel(subtitle, TextRole::bodySmall, _header);
        s->setWordWrap(true);
        s->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(s);
        _header->setAccessibleDescription(subtitle);
    }
    row->addLayout(texts, 1);
    _chevron = makeIconLabel("expand_more", 24, colors::muted, _header);
    _chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(_chevron);
    // The header's height follows its texts, which may wrap at narrow widths.
    _header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    col->addWidget(_header);

    _content = new QWidget(this);
    _contentLayout = new QVBoxLayout(_content);
    _contentLayout->setContentsMargins(4, 0, 4, 4);
    _contentLayout->setSpacing(8);
    // Matches the unchecked header and the "expand_more" chevron, since setExpanded does not run
    // during construction.
    _content->setVisible(false);
    col->addWidget(_content);
    connect(_header, &QAbstractButton::toggled, this, &VexExpandableSection::setExpanded);
}

bool VexExpandableSection::isExpanded() const { return _header->isChecked(); }

// Serves both clicks and calls from code. After a click the header already has the new state, so
// only the content and chevron follow. A call that changes the state goes through setChecked,
// whose toggled signal runs this method once more; the states are equal by then, so the nesting
// ends there, and the outer call repeats the last two steps with the same result.
void VexExpandableSection::setExpanded(bool expanded) {
    if (_header->isChecked() != expanded) _header->setChecked(expanded);  // re-enters through toggled
    _content->setVisible(expanded);
    _chevron->setPixmap(iconPixmap(expanded ? "expand_less" : "expand_more", 24, colors::muted));
}

VexAppBar::VexAppBar(const QString& title, QWidget* parent) : QFrame(parent) {
    VexTheme::setStyleClass(this, "appBar");
    setFixedHeight(56);
    _title = makeLabel(title, TextRole::titleLarge, this);
}

void VexAppBar::setLeading(QWidget* widget) {
    // The bar has no layout, so the widget is made a child by hand and positioned by _place.
    widget->setParent(this);
    _leading = widget;
    _place();
}

void VexAppBar::addAction(QWidget* widget) {
    widget->setParent(this);
    _actions << widget;
    _place();
}

void VexAppBar::resizeEvent(QResizeEvent*) { _place(); }

// Places the leading widget at the left, the actions at the right and the title between them. For
// a bar 400 wide with a 40 wide leading widget and two 40 wide actions, left ends at 56 and right
// at 304.
void VexAppBar::_place() {
    const int margin = 8;
    int left = margin;
    if (_leading) {
        // The size hint is raised to the minimum size, so a widget with a larger fixed size is not
        // squeezed.
        const QSize s = _leading->sizeHint().expandedTo(_leading->minimumSize());
        _leading->setGeometry(left, (height() - s.height()) / 2, s.width(), s.height());
        left += s.width() + 8;
    }
    int right = width() - margin;
    // Walks backwards from the right edge, so the last action added is the rightmost and the row
    // reads in the order of adding.
    for (auto it = _actions.rbegin(); it != _actions.rend(); ++it) {
        const QSize s = (*it)->sizeHint().expandedTo((*it)->minimumSize());
        right -= s.width();
        (*it)->setGeometry(right, (height() - s.height()) / 2, s.width(), s.height());
    }
    if (!_actions.isEmpty()) right -= 8;
    const int tw = std::min(_title->sizeHint().width(), std::max(0, right - left));
    // The title is centred on the whole bar and shifted only when it would touch its neighbours.
    // With the numbers above, a title 200 wide sits at 100, but one 240 wide would be centred at
    // 80 and is moved to 64. The inner max keeps the upper bound from falling below left, which
    // std::clamp requires, when the bar is too narrow for its widgets.
    const int x = std::clamp((width() - tw) / 2, left, std::max(left, right - tw));
    _title->setGeometry(x, 0, tw, height());
}

VexTapArea::VexTapArea(const char* styleClass, QWidget* parent) : QAbstractButton(parent) {
    VexTheme::setStyleClass(this, styleClass);
    // Has the area repainted when the pointer enters or leaves, so hover rules of the style can
    // show.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

// Draws only the styled box; whatever the area shows inside it comes from child widgets.
void VexTapArea::paintEvent(QPaintEvent*) {
    QStyleOption opt;
    opt.initFrom(this);
    // initFrom knows the general widget state but not that a button is held down, so the pressed
    // look needs this flag.
    if (isDown()) opt.state |= QStyle::State_Sunken;
    QPainter p(this);
    style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, this);
}

VexSwitch::VexSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

QSize VexSwitch::sizeHint() const { return {60, 40}; }  // the 52 × 32 track and room for the focus ring

void VexSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At the 60 × 40 size hint the track starts at 4, 4. That margin just holds the focus ring,
    // which lies 3 pixels out with half of its 2 pixel pen beyond.
    const QRectF track = QRectF(0, 0, 52, 32).translated((width() - 52) / 2.0, (height() - 32) / 2.0);
    QColor trackColor = isChecked() ? colors::primary : colors::snackBar;
    if (!isEnabled()) trackColor.setAlphaF(0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(trackColor);
    p.drawRoundedRect(track, 16, 16);
    // The knob is larger when on, and its centre stays 16 pixels from the track's end: at the
    // hinted size that is x = 20 when off and x = 40 when on.
    const qreal d = isChecked() ? 24 : 16;
    const qreal cx = isChecked() ? track.right() - 16 : track.left() + 16;
    p.setBrush(colors::onSurface);
    p.drawEllipse(QPointF(cx, track.center().y()), d / 2, d / 2);
    if (hasFocus()) {
        // A ring apart from the track, visible whether the track is the accent or not.
        p.setPen(QPen(colors::onSurface, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-3, -3, 3, 3), 19, 19);
    }
}

VexSnackBar::VexSnackBar(QWidget* parent) : QFrame(parent) {
    VexTheme::setStyleClass(this, "snackBar");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    _label = makeLabel({}, TextRole::bodyMedium, this);
    _label->setStyleSheet(QStringLiteral("color: #F4F7FB;"));
    _label->setWordWrap(true);
    row->addWidget(_label);
    _timer = new QTimer(this);
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &QWidget::hide);
    // The bar floats over its parent outside any layout, so it watches the parent's resizes
    // itself. The parent must not be null, here or in _place.
    parent->installEventFilter(this);
    setAccessibleName(QStringLiteral("snack bar"));
    // An explicit hide keeps the bar from appearing along with its parent before there is a
    // message.
    hide();
}

// A new message replaces the one on show and restarts the timer, so it gets the full duration. The
// text is set before _place because the height depends on how it wraps.
void VexSnackBar::showMessage(const QString& text) {
    _label->setText(text);
    setAccessibleDescription(text);
    _place();
    show();
    raise();
    _timer->start(kDurationMs);
}

QString VexSnackBar::text() const { return _label->text(); }

bool VexSnackBar::eventFilter(QObject* watched, QEvent* event) {
    // isHidden, not isVisible: a message shown while the window is out of sight
    // must still fit the window it is shown in later.
    if (watched == parentWidget() && event->type() == QEvent::Resize && !isHidden()) _place();
    // The resize is only observed, so the parent still handles it.
    return QFrame::eventFilter(watched, event);
}

void VexSnackBar::_place() {
    const int margin = 16;
    const int w = std::min(parentWidget()->width() - 2 * margin, 560);
    // The width is fixed first so that adjustSize finds the height of the text wrapped at that
    // width. A parent 1000 wide gives a bar of 560 at x = 220; one 400 wide gives 368 at x = 16.
    setFixedWidth(w);
    adjustSize();
    move((parentWidget()->width() - w) / 2, parentWidget()->height() - height() - margin);
}

VexScrollColumn::VexScrollColumn(int margin, int spacing, QWidget* parent)
    : QScrollArea(parent), _content(new QWidget), _column(new QVBoxLayout(_content)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _column->setContentsMargins(margin, margin, margin, margin);
    _column->setSpacing(spacing);
    _column->addStretch(1);  // rows stay at the top
    // The content widget was created without a parent; the scroll area takes ownership of it here.
    setWidget(_content);
}

void VexScrollColumn::append(QWidget* row) {
    // The stretch is always the last item, so count() - 1 is its index and the row goes in just
    // before it: with two rows the count is 3 and the new row gets index 2.
    _column->insertWidget(_column->count() - 1, row);
    row->show();
}

void VexScrollColumn::clear() {
    // Stops at one item so that the stretch survives, which append relies on.
    while (_column->count() > 1) {
        QLayoutItem* item = _column->takeAt(0);
        // Deletion waits for the event loop, so a button inside a row can trigger clear() from its
        // own click. The layout item does not own the widget and is freed separately.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
}

}  // namespace vex::gui
