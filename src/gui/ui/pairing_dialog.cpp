/*
 * Covers the parent widget with a scrim and a centred panel that holds two alternative contents,
 * the pairing code and the approval of a request, of which one is visible at a time. Both are
 * built once in the constructor; after that each new view goes through setView to _render, which
 * picks the content and refills its labels. The buttons act on the view and request id kept by the
 * last render. Closing is final: the object hides, emits closed and is deleted later by the event
 * loop.
 */
#include "ui/pairing_dialog.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QKeyEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"
#include "ui/pairing_qr_card.h"
#include "util/display_text.h"

namespace vex::gui {
namespace {

QHBoxLayout* headerRow(const QString& icon, const QString& title, QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(makeIconLabel(icon, 26, colors::primary, parent), 0, Qt::AlignVCenter);
    row->addWidget(makeLabel(title, TextRole::titleLarge, parent), 1, Qt::AlignVCenter);
    return row;
}

}  // namespace

// parent must not be null: its size sets the geometry, and its resize events are watched from here
// on. The peer count is taken once, as the mark that later views are compared with.
PairingDialog::PairingDialog(const NodeView& view, QWidget* parent)
    : QWidget(parent), _view(view), _initialPeerCount(view.snapshot.peers.size()) {
    setAttribute(Qt::WA_StyledBackground, false);
    setAccessibleName(tr("Подключить телефон"));
    setGeometry(parent->rect());
    parent->installEventFilter(this);

    auto* center = new QVBoxLayout(this);
    center->setContentsMargins(16, 16, 16, 16);
    _panel = new QFrame(this);
    VexTheme::setStyleClass(_panel, "dialog");
    _panel->setMaximumWidth(520);
    // Leaves 16 pixels on either side in a narrow window: a parent 400 wide gives 368, one 800
    // wide gives the full 520.
    _panel->setMinimumWidth(std::min(520, parent->width() - 32));
    auto* panelCol = new QVBoxLayout(_panel);
    panelCol->setContentsMargins(24, 24, 24, 24);
    _qrContent = _buildQrContent();
    _approvalContent = _buildApprovalContent();
    panelCol->addWidget(_qrContent);
    panelCol->addWidget(_approvalContent);
    center->addWidget(_panel, 0, Qt::AlignCenter);

    setFocusPolicy(Qt::StrongFocus);
    // Must follow both build calls, since it fills the labels and the card they create.
    _render();
    show();
    raise();
    // The dialog itself takes the focus, not one of its buttons, so its keyPressEvent sees the
    // keys first.
    setFocus();
}

QWidget* PairingDialog::_buildQrContent() {
    auto* box = new QWidget(_panel);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(14);
    auto* header = headerRow("qr_code", tr("Подключить телефон"), box);
    auto* close = makeIconButton("close", tr("Закрыть"), box);
    connect(close, &QToolButton::clicked, this, &PairingDialog::close);
    header->addWidget(close, 0, Qt::AlignVCenter);
    col->addLayout(header);
    auto* intro = makeLabel(
        tr("В VEX Messenger откройте «Настройки → Личное хранилище» и отсканируйте код."),
        TextRole::bodyLarge, box);
    intro->setAlignment(Qt::AlignCenter);
    intro->setWordWrap(true);
    col->addWidget(intro);
    _qrCard = new PairingQrCard(box);
    col->addWidget(_qrCard, 0, Qt::AlignHCenter);
    auto* once = makeLabel(tr("Код одноразовый и действует 5 минут."), TextRole::bodySmall, box);
    once->setAlignment(Qt::AlignCenter);
    col->addWidget(once);
    auto* manual = makeSecondaryButton(tr("Скопировать ручной код"), "keyboard", box);
    // The payload is looked up at the click, so the text copied belongs to the latest view;
    // without one the click does nothing.
    connect(manual, &QPushButton::clicked, this, [this] {
        if (_view.manualPayload) emit copyRequested(QString::fromStdString(*_view.manualPayload));
    });
    col->addWidget(manual);
    return box;
}

QWidget* PairingDialog::_buildApprovalContent() {
    auto* box = new QWidget(_panel);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(14);
    col->addLayout(headerRow("phonelink_lock", tr("Подтвердите подключение"), box));
    _approvalText = makeLabel({}, TextRole::bodyLarge, box);  // plain text: the name is the phone's
    _approvalText->setAlignment(Qt::AlignCenter);
    _approvalText->setWordWrap(true);
    col->addWidget(_approvalText);
    _approvalId = makeLabel({}, TextRole::bodySmall, box);
    _approvalId->setAlignment(Qt::AlignCenter);
    _approvalId->setWordWrap(true);
    _approvalId->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(_approvalId);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* deny = makeSecondaryButton(tr("Отклонить"), {}, box);
    auto* approve = makePrimaryButton(tr("Разрешить"), "check", box);
    buttons->addWidget(deny, 1);
    buttons->addWidget(approve, 1);
    col->addLayout(buttons);
    // Denying closes the dialog at once, even if further requests are waiting.
    connect(deny, &QPushButton::clicked, this, [this] {
        if (_shownRequestId.isEmpty()) return;
        emit denyRequested(_shownRequestId);
        close();
    });
    // Approving leaves the dialog open; it closes when setView sees the peer count grow.
    connect(approve, &QPushButton::clicked, this, [this] {
        if (!_shownRequestId.isEmpty()) emit approveRequested(_shownRequestId);
    });
    return box;
}

void PairingDialog::setView(const NodeView& view) {
    // The object outlives close until the event loop deletes it, so a view may still arrive in
    // between.
    if (_closed) return;
    _view = view;
    // Opened with 2 peers, it closes at 3 and stays open at 2 or fewer.
    if (_view.snapshot.peers.size() > _initialPeerCount) return close();
    _render();
}

bool PairingDialog::showsApproval() const { return !_view.snapshot.pendingRequests.empty(); }
// The card is not updated while a request is shown and may still hold a code, so pending requests
// are checked first.
bool PairingDialog::showsQr() const { return !showsApproval() && _qrCard->hasCode(); }

void PairingDialog::_render() {
    const auto& pending = _view.snapshot.pendingRequests;
    const bool approval = !pending.empty();
    _qrContent->setVisible(!approval);
    _approvalContent->setVisible(approval);
    if (approval) {
        // Only the front request is shown; the next one appears when a later view no longer has
        // this one in front.
        const PendingPairRequest& r = pending.front();
        _shownRequestId = QString::fromStdString(r.requestId);
        const QString name = r.name.empty() ? tr("Новое устройство") : QString::fromStdString(isolatedName(r.name));
        _approvalText->setText(tr("%1 просит доступ к этому хранилищу. Разрешайте только запрос, "
                                  "который вы только что начали в VEX Messenger.")
                                   .arg(name));
        _approvalId->setText(QStringLiteral("ID: ") + QString::fromStdString(r.nodeId));
        setAccessibleName(tr("Подтвердите подключение"));
    } else {
        // An empty id turns the hidden approval buttons into no-ops.
        _shownRequestId.clear();
        // Without an active code the payload is withheld, which empties and hides the card.
        _qrCard->setPayload(_view.snapshot.activePairCode ? _view.qrPayload : std::nullopt);
        setAccessibleName(tr("Подключить телефон"));
    }
}

// QWidget::close is not virtual, so a call through a QWidget pointer would bypass this one and its
// closed signal. The focus is moved before hide, which would otherwise pass it on by itself.
void PairingDialog::close() {
    if (_closed) return;
    _closed = true;
    // The keys go back to the screen, not to whatever control comes next in the chain.
    if (QWidget* focus = QApplication::focusWidget(); focus && (focus == this || isAncestorOf(focus)))
        parentWidget()->setFocus(Qt::OtherFocusReason);
    hide();
    emit closed();
    // Deferred because close can run inside a click handler of one of the dialog's own buttons.
    deleteLater();
}

void PairingDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 138));  // the modal scrim
}

bool PairingDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        _panel->setMinimumWidth(std::min(520, parentWidget()->width() - 32));
    }
    // The resize is only observed, not consumed, so the parent still handles it.
    return QWidget::eventFilter(watched, event);
}

void PairingDialog::mousePressEvent(QMouseEvent* event) { event->accept(); }  // a click outside does not close

void PairingDialog::keyPressEvent(QKeyEvent* event) {
    // Escape is swallowed during approval, so leaving that content takes a decision.
    if (event->key() == Qt::Key_Escape && _qrContent->isVisible()) return close();
    event->accept();  // keys stay with the dialog, not the screen under the scrim
}

}  // namespace vex::gui
