/*
 * Turns audit entries into rows of icon, coloured title and technical subtitle. The free functions
 * derive texts, colours and icon names from the raw strings, and setEntries() builds the widgets
 * from them. A stacked layout switches between an empty state and the scrolling column. The screen
 * fetches nothing itself: the refresh button and the empty state's button are passed on as
 * signals.
 */
#include "ui/activity_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "theme/format.h"
#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "util/display_text.h"

namespace vex::gui {
namespace {

QString upper(const std::string& s) { return qs(s).toUpper(); }

}  // namespace

// Matches without regard to case, so "put" and "PUT" give the same label. An unknown operation is
// shown as it was written, not hidden.
QString auditOperationLabel(const std::string& op) {
    const QString u = upper(op);
    if (u == "PUT") return ActivityScreen::tr("Объект сохранён");
    if (u == "GET") return ActivityScreen::tr("Объект прочитан");
    if (u == "DELETE") return ActivityScreen::tr("Объект удалён");
    if (u == "PAIR") return ActivityScreen::tr("Устройство подключено");
    if (u == "PAIR_REQUEST") return ActivityScreen::tr("Запрошен доступ");
    if (u == "REVOKE") return ActivityScreen::tr("Доступ отозван");
    return qs(op);
}

// Unlike operations, results are compared case-sensitively: "OK" matches nothing and is shown as
// it stands.
QString auditResultLabel(const std::string& result) {
    if (result == "ok") return ActivityScreen::tr("успешно");
    if (result == "pending") return ActivityScreen::tr("ожидает подтверждения");
    if (result == "denied") return ActivityScreen::tr("отклонено");
    if (result == "bad_code") return ActivityScreen::tr("неверный код");
    if (result == "quota_exceeded") return ActivityScreen::tr("превышена квота");
    if (result == "integrity") return ActivityScreen::tr("ошибка целостности");
    return qs(result);
}

// "pending", "denied" and unknown results share the neutral text colour.
QColor auditResultColor(const std::string& result) {
    if (result == "ok") return colors::successDark;
    if (result == "bad_code" || result == "quota_exceeded" || result == "integrity") return colors::error;
    return colors::onSurface;
}

QString auditIconName(const std::string& op) {
    const QString u = upper(op);
    if (u == "PUT") return QStringLiteral("file_upload");
    if (u == "GET") return QStringLiteral("file_download");
    if (u == "DELETE") return QStringLiteral("delete");
    if (u == "PAIR" || u == "PAIR_REQUEST") return QStringLiteral("phonelink_lock");
    if (u == "REVOKE") return QStringLiteral("link_off");
    return QStringLiteral("history");
}

// Joins only the parts the entry has, so no empty separators appear; the time is always first.
QString auditSubtitle(const AuditEntry& e) {
    QStringList parts{qs(formatTimestamp(e.ts))};
    if (e.userUuid) parts << ActivityScreen::tr("устройство: %1").arg(qs(*e.userUuid));
    if (e.hash) {
        const QString h = qs(*e.hash);
        // A hash of exactly 12 characters stays whole; a 64-character one becomes its first 12 and
        // an ellipsis.
        parts << QStringLiteral("hash: ") + (h.size() > 12 ? h.left(12) + QStringLiteral("…") : h);
    }
    if (e.size > 0) parts << qs(formatBytes(e.size));
    if (!e.detail.empty()) parts << qs(isolatedName(e.detail));
    return parts.join(QStringLiteral(" · "));
}

ActivityScreen::ActivityScreen(QWidget* parent) : QWidget(parent) {
    _refresh = makeIconButton("refresh", {}, this);
    // The tooltip passed above is empty and would leave the button without an accessible name.
    _refresh->setAccessibleName(tr("Обновить"));
    // The button is a child outside the layout, so it would otherwise appear over the pages in the
    // top left corner when the screen is shown.
    _refresh->hide();
    connect(_refresh, &QToolButton::clicked, this, &ActivityScreen::refreshRequested);

    // The order of adding fixes the indexes setEntries() relies on: 0 is the empty state, 1 the
    // column.
    _pages = new QStackedLayout(this);
    auto* empty = new VexEmptyState("receipt_long", tr("Операций пока нет"),
                                    tr("Журнал покажет подключения, загрузки, чтение и удаление. "
                                       "Содержимое файлов сюда не попадает."),
                                    tr("Вернуться на главную"), this);
    connect(empty, &VexEmptyState::actionTriggered, this, &ActivityScreen::closeRequested);
    _pages->addWidget(empty);
    _column = new VexScrollColumn(12, 0, this);
    _pages->addWidget(_column);
}

QList<QWidget*> ActivityScreen::appBarActions() const { return {_refresh}; }

// Replaces the whole list; rows of the previous call are dropped first, so nothing is merged or
// duplicated.
void ActivityScreen::setEntries(const std::vector<AuditEntry>& entries) {
    _column->clear();
    // The cap is applied before the cast, so even a huge vector gives a count that fits an int.
    _rows = int(std::min<std::size_t>(entries.size(), kMaxEntries));
    _pages->setCurrentIndex(_rows == 0 ? 0 : 1);
    for (int i = 0; i < _rows; ++i) {
        const AuditEntry& e = entries[i];
        // A line goes before each row but the first: three entries give two lines, and _rows still
        // counts three.
        if (i > 0) {
            auto* line = new QFrame(_column->content());
            line->setFixedHeight(1);
            line->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 15);"));
            _column->append(line);
        }
        auto* row = new QWidget(_column->content());
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(8, 6, 8, 6);
        h->setSpacing(14);
        auto* a = makeIconLabel(auditIconName(e.op), 17, colors::onSurface, row);
        // A 32-pixel square with a 16-pixel corner radius comes out as a circle.
        a->setFixedSize(32, 32);
        a->setAlignment(Qt::AlignCenter);
        a->setStyleSheet(QStringLiteral("background: #202B3A; border-radius: 16px;"));
        h->addWidget(a, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // The operation, result and details were written by a phone's requests: plain text only.
        auto* title = makeLabel(auditOperationLabel(e.op) + QStringLiteral(" · ") + auditResultLabel(e.result),
                                TextRole::bodyLarge, row);
        // A widget's own style sheet wins over the application's, so the result colour replaces
        // the role's. name() gives the "#rrggbb" form that the sheet syntax accepts.
        title->setStyleSheet(QStringLiteral("color: %1;").arg(auditResultColor(e.result).name()));
        title->setWordWrap(true);
        auto* sub = makeLabel(auditSubtitle(e), TextRole::monoSmall, row);
        sub->setStyleSheet(QStringLiteral("font-size: 11pt;"));
        sub->setWordWrap(true);
        texts->addWidget(title);
        texts->addWidget(sub);
        // The stretch gives the texts all the width left by the icon, and long lines wrap within
        // it.
        h->addLayout(texts, 1);
        _column->append(row);
    }
}

}  // namespace vex::gui
