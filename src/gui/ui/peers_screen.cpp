#include "ui/peers_screen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "theme/format.h"
#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "ui/elided_label.h"
#include "ui/vex_dialog.h"

namespace vex::gui {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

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
    _refresh->setAccessibleName(QStringLiteral("Обновить"));
    _refresh->hide();
    connect(_refresh, &QToolButton::clicked, this, &PeersScreen::refreshRequested);

    _pages = new QStackedLayout(this);
    auto* empty = new VexEmptyState("phonelink_lock", QStringLiteral("Нет подключённых устройств"),
                                    QStringLiteral("Вернитесь на главный экран, нажмите «Подключить телефон» и "
                                                   "отсканируйте QR в VEX Messenger."),
                                    QStringLiteral("Подключить телефон"), this);
    connect(empty, &VexEmptyState::actionTriggered, this, &PeersScreen::closeRequested);
    _pages->addWidget(empty);

    _column = new VexScrollColumn(16, 8, this);
    _pages->addWidget(_column);
}

QList<QWidget*> PeersScreen::appBarActions() const { return {_refresh}; }

void PeersScreen::setView(const NodeView& view) {
    const auto& peers = view.snapshot.peers;
    _pages->setCurrentIndex(peers.empty() ? 0 : 1);
    _column->clear();
    for (const PeerSummary& p : peers) {
        auto* card = new QFrame(_column->content());
        VexTheme::setStyleClass(card, "card");
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(16, 12, 8, 12);
        row->setSpacing(14);
        row->addWidget(avatar("hub", 20, 22, card), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        const QString id = qs(p.peer.userUuid);
        const QString name = p.peer.name.empty() ? id : qs(p.peer.name);
        // Name and id were chosen by the phone: plain text, elided rather than widening the window.
        auto* title = new ElidedLabel(name, card);
        VexTheme::applyRole(title, TextRole::titleMedium);
        texts->addWidget(title);
        auto* idLine = new ElidedLabel(QStringLiteral("ID: ") + id, card);
        VexTheme::applyRole(idLine, TextRole::monoSmall);
        texts->addWidget(idLine);
        auto line = [&](const QString& text) {
            auto* l = new ElidedLabel(text, card);
            VexTheme::applyRole(l, TextRole::bodySmall);
            texts->addWidget(l);
        };
        line(QStringLiteral("Ключ: ") + qs(peerFingerprint(p.peer.pubkey)));
        line(QStringLiteral("Добавлен: ") + qs(formatTimestamp(p.peer.addedAt)));
        if (p.lastAccess) line(QStringLiteral("Активность: ") + qs(formatTimestamp(*p.lastAccess)));
        line(qs(formatBytes(p.usage.bytes)) + QStringLiteral(" · ") + QString::number(p.usage.files) +
             QStringLiteral(" файлов"));
        row->addLayout(texts, 1);
        auto* revoke = makeIconButton("link_off", QStringLiteral("Отключить устройство"), card);
        revoke->setIcon(vexIcon("link_off", colors::error, 24));
        connect(revoke, &QToolButton::clicked, this, [this, id, n = qs(p.peer.name)] { askRevoke(id, n); });
        row->addWidget(revoke, 0, Qt::AlignVCenter);
        _column->append(card);
    }
}

VexDialog* PeersScreen::askRevoke(const QString& userUuid, const QString& name) {
    auto* d = new VexDialog(QStringLiteral("Отключить устройство?"), QStringLiteral("Отозвать"), this);
    auto* text = makeLabel(QStringLiteral("Устройство «") + (name.isEmpty() ? userUuid : name) +
                               QStringLiteral("» потеряет доступ."),
                           TextRole::bodyMedium, d);
    text->setWordWrap(true);
    d->content()->addWidget(text);
    auto* wipe = new QCheckBox(QStringLiteral("Удалить зашифрованные объекты устройства"), d);
    wipe->setAccessibleName(wipe->text());
    d->content()->addWidget(wipe);
    auto* note = makeLabel(QStringLiteral("Действие необратимо. Данные других устройств останутся без изменений."),
                           TextRole::bodySmall, d);
    note->setWordWrap(true);
    note->setContentsMargins(34, 0, 0, 0);  // under the checkbox text: indicator 22 + spacing 12
    d->content()->addWidget(note);
    QPointer<PeersScreen> self(this);
    connect(d, &QDialog::finished, this, [self, userUuid, wipe](int result) {
        if (result != QDialog::Accepted || !self || !self->isVisible()) return;
        emit self->revokeRequested(userUuid, wipe->isChecked());
    });
    d->open();
    return d;
}

}  // namespace vex::gui
