/*
 * Shows stored objects as a list grouped by day, or an empty state when there are none. setBlobs
 * cuts the input to a maximum, groupByStorageDay sorts it into labelled groups, and
 * StoredBlobModel flattens these into rows of ready-made text that BlobDelegate paints. The
 * delegate sees only the model's roles, so row kind, subtitle and size must all pass through them.
 * The screen loads nothing itself: refresh and the empty state's button are passed on as signals,
 * and new data comes in through setBlobs.
 */
#include "ui/storage_browser_screen.h"

#include <QDateTime>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QToolButton>

#include "theme/format.h"
#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"

namespace vex::gui {
namespace {

// sizeHint and paint share these heights. A card's row is 78 + 8 = 86 px, and paint leaves the
// lowest 8 px bare as the gap to the next row.
constexpr int kHeadingHeight = 44;
constexpr int kCardHeight = 78;
constexpr int kCardGap = 8;

// Paints headings and object cards; nothing is a widget, so 500 rows cost nothing until seen.
class BlobDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The width of 0 is no real measure: paint takes its width from the rectangle the view passes
    // in.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        return {0, index.data(StoredBlobModel::IsHeadingRole).toBool() ? kHeadingHeight : kCardHeight + kCardGap};
    }
    // The painter is shared between rows, so each way out has to restore what save stored,
    // including the early return for headings.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect.adjusted(16, 0, -16, 0);
        const QString title = index.data(Qt::DisplayRole).toString();
        if (index.data(StoredBlobModel::IsHeadingRole).toBool()) {
            p->setFont(VexTheme::font(TextRole::titleMedium));
            p->setPen(colors::onSurface);
            p->drawText(r.adjusted(0, 12, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
            p->restore();
            return;
        }
        const QRect card = r.adjusted(0, 0, 0, -kCardGap);
        QPainterPath path;
        path.addRoundedRect(card, 16, 16);
        p->fillPath(path, colors::card);
        p->drawPixmap(card.left() + 16, card.center().y() - 12, iconPixmap("lock", 24, colors::primary));
        const QString size = index.data(StoredBlobModel::SizeRole).toString();
        p->setFont(VexTheme::font(TextRole::bodyMedium));
        // Measured after setFont, as the metrics belong to the painter's current font. The width
        // is needed before the text column can be laid out.
        const int sizeWidth = p->fontMetrics().horizontalAdvance(size);
        p->setPen(colors::onSurface);
        p->drawText(QRect(card.right() - 16 - sizeWidth, card.top(), sizeWidth, card.height()), Qt::AlignVCenter, size);
        // The column starts at 56: 16 px margin, 24 px icon, 16 px gap. With a card 600 px wide
        // and a size text of 50 px it is 600 - 56 - 32 - 50 = 462 px wide and ends at 518, while
        // the size starts at 533.
        const QRect text(card.left() + 56, card.top() + 10, card.width() - 56 - 32 - sizeWidth, card.height() - 20);
        p->setFont(VexTheme::font(TextRole::mono));
        p->drawText(text, Qt::AlignLeft | Qt::AlignTop, title);
        p->setFont(VexTheme::font(TextRole::bodySmall));
        p->setPen(colors::muted);
        const QFontMetrics fm = p->fontMetrics();
        // The model joins the subtitle's lines with a newline. Each is drawn and elided by itself,
        // so a long device ID cannot push the last access time out of view.
        const QStringList lines = index.data(StoredBlobModel::SubtitleRole).toString().split(QLatin1Char('\n'));
        int y = text.top() + 22;
        for (const QString& line : lines) {
            p->drawText(QRect(text.left(), y, text.width(), fm.height()), Qt::AlignLeft,
                        fm.elidedText(line, Qt::ElideRight, text.width()));
            y += fm.height();
        }
        p->restore();
    }
};

}  // namespace

// Days are counted from day to today, so yesterday gives 1 and a future day a negative number,
// which falls through to the full date. For 5 March 2026 the month index is 3 - 1 = 2 and the
// untranslated result "5 марта 2026". A free function has no tr(), so the context is written out;
// it must be the same in the table and in the calls, or the translations are not found.
QString storageDayLabel(const QDate& day, const QDate& today) {
    const qint64 days = day.daysTo(today);
    if (days == 0) return QCoreApplication::translate("vex::gui::StorageBrowserScreen", "Сегодня");
    if (days == 1) return QCoreApplication::translate("vex::gui::StorageBrowserScreen", "Вчера");
    // The month in the genitive case, as a date reads in Russian ("5 марта").
    static const char* const months[] = {
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "января"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "февраля"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "марта"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "апреля"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "мая"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "июня"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "июля"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "августа"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "сентября"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "октября"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "ноября"),
        QT_TRANSLATE_NOOP("vex::gui::StorageBrowserScreen", "декабря")};
    // The order of day, month and year is the language's ("March 5, 2026").
    return QCoreApplication::translate("vex::gui::StorageBrowserScreen", "%1 %2 %3", "day, month, year")
        .arg(day.day())
        .arg(QCoreApplication::translate("vex::gui::StorageBrowserScreen", months[day.month() - 1]))
        .arg(day.year());
}

// Groups appear in the order their first object does, and objects keep their input order; nothing
// is sorted by time. The search covers all groups, so objects of one day end up together even when
// they are not adjacent in the input.
std::vector<StorageDayGroup> groupByStorageDay(const std::vector<StoredBlobMetadata>& blobs, const QDate& today) {
    std::vector<StorageDayGroup> groups;
    for (const auto& b : blobs) {
        // The seconds are turned into local time, so a day begins at local midnight.
        const QString label = storageDayLabel(QDateTime::fromSecsSinceEpoch(b.createdAt).date(), today);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.label == label; });
        // Inserting can move the vector's storage, so the iterator is taken from insert's result.
        if (it == groups.end()) it = groups.insert(groups.end(), StorageDayGroup{label, {}});
        it->blobs.push_back(b);
    }
    return groups;
}

// Each group becomes a heading row followed by its objects: groups of 2 and 1 objects give 5 rows.
// The reset calls must enclose the whole change, as the view drops what it knew about the old
// rows.
void StoredBlobModel::setGroups(std::vector<StorageDayGroup> groups) {
    beginResetModel();
    _rows.clear();
    for (const auto& g : groups) {
        _rows.push_back({g.label, {}, {}, true});
        for (const auto& b : g.blobs) {
            // Only the first 12 characters of the hash are shown. Both values go into one arg
            // call, which fills the places in a single pass, so a percent sign in the first is not
            // taken for a place.
            _rows.push_back({qs(b.hash).left(12) + QStringLiteral("…"),
                             tr("Зашифрованный объект · устройство %1\nПоследний доступ: %2")
                                 .arg(qs(b.userUuid), qs(formatTimestamp(b.lastAccess))),
                             qs(formatBytes(b.size)), false});
        }
    }
    endResetModel();
}

// A flat list: a row has no children, so a valid parent gives 0.
int StoredBlobModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant StoredBlobModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(_rows.size())) return {};
    const Row& r = _rows[index.row()];
    switch (role) {
    case Qt::DisplayRole: return r.title;
    // The rows are painted and have no labels of their own, so a screen reader gets the whole card
    // as one text from here.
    case Qt::AccessibleTextRole: return r.heading ? r.title : r.title + QLatin1Char(' ') + r.subtitle + QLatin1Char(' ') + r.size;
    case IsHeadingRole: return r.heading;
    case SubtitleRole: return r.subtitle;
    case SizeRole: return r.size;
    default: return {};
    }
}

StorageBrowserScreen::StorageBrowserScreen(QWidget* parent) : QWidget(parent) {
    _refresh = makeIconButton("refresh", tr("Обновить"), this);
    // The button is in no layout of this screen, so without this it would appear over the content.
    // appBarActions hands it out to be placed elsewhere.
    _refresh->hide();
    connect(_refresh, &QToolButton::clicked, this, &StorageBrowserScreen::refreshRequested);

    // setBlobs selects pages by number, so the order counts: the empty state is 0 and the list is
    // 1.
    _pages = new QStackedLayout(this);
    auto* empty = new VexEmptyState("inventory_2", tr("Здесь пока пусто"),
                                    tr("Подключите телефон и выберите этот ПК как личное хранилище. Здесь "
                                       "будут видны только размер, дата и технический ID. Фото и "
                                       "сообщения остаются зашифрованными."),
                                    tr("Вернуться и подключить телефон"), this);
    connect(empty, &VexEmptyState::actionTriggered, this, &StorageBrowserScreen::closeRequested);
    _pages->addWidget(empty);
    _model = new StoredBlobModel(this);
    _view = new QListView(this);
    _view->setModel(_model);
    _view->setItemDelegate(new BlobDelegate(_view));
    _view->setFrameShape(QFrame::NoFrame);
    _view->setSelectionMode(QAbstractItemView::NoSelection);
    _view->setFocusPolicy(Qt::NoFocus);
    _view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Headings and cards differ in height (44 and 86 px); with uniform sizes the view would apply
    // one row's size to all.
    _view->setUniformItemSizes(false);
    _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _view->setStyleSheet(QStringLiteral("QListView { background: transparent; padding-top: 4px; }"));
    _view->setAccessibleName(tr("Содержимое хранилища"));
    _pages->addWidget(_view);
}

QList<QWidget*> StorageBrowserScreen::appBarActions() const { return {_refresh}; }

// Takes the first kMaxObjects in the order given, so the caller's order decides what is left out.
// The day labels are worked out once per call and stay as they are until the next one.
void StorageBrowserScreen::setBlobs(const std::vector<StoredBlobMetadata>& blobs) {
    std::vector<StoredBlobMetadata> shown(blobs.begin(), blobs.begin() + std::min<std::size_t>(blobs.size(), kMaxObjects));
    _model->setGroups(groupByStorageDay(shown, QDate::currentDate()));
    _pages->setCurrentIndex(shown.empty() ? 0 : 1);
}

}  // namespace vex::gui
