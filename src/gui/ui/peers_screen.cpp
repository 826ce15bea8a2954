/*
 * Shows the paired devices as a scrolling column of cards, or an empty-state page when there are
 * none. setView compares the new view with the cards kept in _shown by user id: cards of missing
 * devices are dropped, new ones are built by _makeCard, and those listed get their texts from
 * _fill. _order remembers the last sequence, so the layout is rearranged only when that changes.
 * The screen alters nothing in the node itself: a confirmed revocation, a refresh and the wish to
 * leave go out as signals.
 */
#include "ui/peers_screen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

#include "theme/format.h"
#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "ui/elided_label.h"
#include "ui/vex_dialog.h"
#include "util/display_text.h"

namespace vex::gui {
namespace {

// The label is a square of twice the radius, and the same radius rounds its corners, which makes a
// circle: radius 20 gives a 40 by 40 px disc.
QLabel* avatar(const QString& icon, int radius, int iconSize, QWidget* parent) {
    auto* a = makeIconLabel(icon, iconSize, colors::onSurface, parent);
    a->setFixedSize(radius * 2, radius * 2);
    a->setAlignment(Qt::AlignCenter);
    a->setStyleSheet(QStringLiteral("background: #202B3A; border-radius: %1px;").arg(radius));
    return a;
}

}  // namespace

PeersScreen::PeersScreen(QWidget* parent) : QWidget(parent) {
    _refresh = makeIconButton("refresh", {}, this);
    _refresh->setAccessibleName(tr("Обновить"));
    // No layout of this screen holds the button, so it is hidden here to keep it from lying over
    // the pages; appBarActions hands it out.
    _refresh->hide();
    connect(_refresh, &QToolButton::clicked, this, &PeersScreen::refreshRequested);

    _pages = new QStackedLayout(this);
    // The order of the two addWidget calls matters: setView selects by index, 0 for the empty
    // state and 1 for the card column.
    auto* empty = new VexEmptyState("phonelink_lock", tr("Нет подключённых устройств"),
                                    tr("Вернитесь на главный экран, нажмите «Подключить телефон» и "
                                       "отсканируйте QR в VEX Messenger."),
                                    tr("Подключить телефон"), this);
    connect(empty, &VexEmptyState::actionTriggered, this, &PeersScreen::closeRequested);
    _pages->addWidget(empty);

    _column = new VexScrollColumn(16, 8, this);
    auto* list = new QWidget(_column->content());
    _cards = new QVBoxLayout(list);
    _cards->setContentsMargins(0, 0, 0, 0);
    _cards->setSpacing(8);
    _column->append(list);
    _pages->addWidget(_column);
}

// The pointer is good only until a setView that no longer lists the device, since that call
// schedules the frame for deletion.
QWidget* PeersScreen::cardOf(const QString& userUuid) const {
    auto it = _shown.find(userUuid.toStdString());
    return it == _shown.end() ? nullptr : it->second.frame;
}

QList<QWidget*> PeersScreen::appBarActions() const { return {_refresh}; }

void PeersScreen::setView(const NodeView& view) {
    const auto& peers = view.snapshot.peers;
    _pages->setCurrentIndex(peers.empty() ? 0 : 1);
    std::vector<std::string> order;
    for (const PeerSummary& p : peers) order.push_back(p.peer.userUuid);
    // Cards of devices no longer listed go; a dialog already open for one is refused by the node.
    for (auto it = _shown.begin(); it != _shown.end();) {
        if (std::find(order.begin(), order.end(), it->first) != order.end()) {
            ++it;
            continue;
        }
        // Hidden at once because deleteLater waits for the event loop; the delay also keeps a card
        // alive if its own button's signal is still being handled. Until then the frame still
        // takes up an index in _cards.
        it->second.frame->hide();
        it->second.frame->deleteLater();
        it = _shown.erase(it);
    }
    for (const PeerSummary& p : peers) {
        auto it = _shown.find(p.peer.userUuid);
        if (it == _shown.end()) it = _shown.emplace(p.peer.userUuid, _makeCard(qs(p.peer.userUuid))).first;
        _fill(it->second, p);
    }
    if (order != _order) {
        // Put the cards in the node's order; widgets that stay are moved, not made again.
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Position i is settled from the front, which pushes frames awaiting deletion to the
            // end. With A, B, C in the layout and A gone, B moves from 1 to 0 (B, A, C), then C
            // from 2 to 1 (B, C, A). A new card has index -1 and is only inserted.
            QFrame* frame = _shown.at(order[i]).frame;
            const int at = _cards->indexOf(frame);
            if (at != int(i)) {
                if (at >= 0) _cards->removeWidget(frame);
                _cards->insertWidget(int(i), frame);
            }
            frame->show();
        }
        _order = std::move(order);
    }
}

// Builds the card with empty labels and leaves it outside the _cards layout; setView fills it and
// then places it.
PeersScreen::Card PeersScreen::_makeCard(const QString& userUuid) {
    Card c;
    c.frame = new QFrame(_column->content());
    VexTheme::setStyleClass(c.frame, "card");
    auto* row = new QHBoxLayout(c.frame);
    row->setContentsMargins(16, 12, 8, 12);
    row->setSpacing(14);
    row->addWidget(avatar("hub", 20, 22, c.frame), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    // Name and id were chosen by the phone: plain text, elided rather than widening the window.
    auto line = [&](TextRole role) {
        auto* l = new ElidedLabel({}, c.frame);
        VexTheme::applyRole(l, role);
        texts->addWidget(l);
        return l;
    };
    c.title = line(TextRole::titleMedium);
    c.id = line(TextRole::monoSmall);
    c.key = line(TextRole::bodySmall);
    c.added = line(TextRole::bodySmall);
    c.activity = line(TextRole::bodySmall);
    c.usage = line(TextRole::bodySmall);
    row->addLayout(texts, 1);
    auto* revoke = makeIconButton("link_off", tr("Отключить устройство"), c.frame);
    revoke->setIcon(vexIcon("link_off", colors::error, 24));
    // The name is looked up at the press, so the dialog shows the latest one.
    connect(revoke, &QToolButton::clicked, this, [this, userUuid] {
        auto it = _shown.find(userUuid.toStdString());
        askRevoke(userUuid, it == _shown.end() ? QString() : it->second.name);
    });
    row->addWidget(revoke, 0, Qt::AlignVCenter);
    return c;
}

// The raw name is kept in c.name and isolated only for display, because askRevoke isolates it
// again itself. A nameless device shows its id as the title. The file count is 64-bit but tr takes
// an int, so 3000000000 would show as 2147483647.
void PeersScreen::_fill(Card& c, const PeerSummary& p) {
    const QString id = qs(p.peer.userUuid);
    c.name = qs(p.peer.name);
    c.title->setFullText(c.name.isEmpty() ? id : qs(isolatedName(p.peer.name)));
    c.id->setFullText(QStringLiteral("ID: ") + id);
    c.key->setFullText(tr("Ключ: %1").arg(qs(peerFingerprint(p.peer.pubkey))));
    c.added->setFullText(tr("Добавлен: %1").arg(qs(formatTimestamp(p.peer.addedAt))));
    c.activity->setVisible(p.lastAccess.has_value());
    if (p.lastAccess) c.activity->setFullText(tr("Активность: %1").arg(qs(formatTimestamp(*p.lastAccess))));
    // The Russian word stays "файлов" for every number, as the screen always wrote it.
    c.usage->setFullText(qs(formatBytes(p.usage.bytes)) + QStringLiteral(" · ") +
                         tr("%n файлов", nullptr, int(std::min<std::int64_t>(p.usage.files, INT_MAX))));
}

// Returns while the dialog is still open; the answer arrives later through finished. An empty name
// falls back to the id.
VexDialog* PeersScreen::askRevoke(const QString& userUuid, const QString& name) {
    auto* d = new VexDialog(tr("Отключить устройство?"), tr("Отозвать"), this);
    auto* text = makeLabel(tr("Устройство «%1» потеряет доступ.")
                               .arg(name.isEmpty() ? userUuid : QString::fromStdString(isolatedName(name.toStdString()))),
                           TextRole::bodyMedium, d);
    text->setWordWrap(true);
    d->content()->addWidget(text);
    auto* wipe = new QCheckBox(tr("Удалить зашифрованные объекты устройства"), d);
    wipe->setAccessibleName(wipe->text());
    d->content()->addWidget(wipe);
    auto* note = makeLabel(tr("Действие необратимо. Данные других устройств останутся без изменений."),
                           TextRole::bodySmall, d);
    note->setWordWrap(true);
    note->setContentsMargins(34, 0, 0, 0);  // under the checkbox text: indicator 22 + spacing 12
    d->content()->addWidget(note);
    QPointer<PeersScreen> self(this);
    // The checkbox is a child of the dialog that emits finished, so it still exists here. An
    // accepted answer is dropped if the screen has been hidden in the meantime.
    connect(d, &QDialog::finished, this, [self, userUuid, wipe](int result) {
        if (result != QDialog::Accepted || !self || !self->isVisible()) return;
        emit self->revokeRequested(userUuid, wipe->isChecked());
    });
    d->open();
    return d;
}

}  // namespace vex::gui
