/*
 * Encodes a payload as a QR symbol and paints it with whole-pixel modules on a white ground. The
 * card passes its payload to the view, which keeps the text and encodes it again on each repaint,
 * and the card is visible only while it has a payload.
 */
#include "ui/pairing_qr_card.h"

#include <qrencode.h>

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "theme/vex_theme.h"

namespace vex::gui {

// Returns false, with nothing painted, when the text cannot be encoded. quietZone is in the
// painter's units, not in modules. The module size comes from the width alone, so target should be
// square.
bool paintQrCode(QPainter& painter, const QRect& target, const QByteArray& text, int quietZone) {
    // Version 0: the smallest symbol that holds the text.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(text.size(), reinterpret_cast<const unsigned char*>(text.constData()), 0, QR_ECLEVEL_L),
        &QRcode_free);
    if (!code) return false;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(target, Qt::white);
    const QRectF symbol = QRectF(target).adjusted(quietZone, quietZone, -quietZone, -quietZone);
    const int n = code->width;
    const double module = symbol.width() / n;
    // Round each module edge to a whole device pixel so that neighbouring modules meet without seams.
    auto edge = [&](double origin, int i) { return static_cast<int>(std::lround(origin + i * module)); };
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // The symbol is stored row by row, one byte a module, and the lowest bit marks a dark
            // one.
            if (!(code->data[y * n + x] & 1)) continue;
            // With the left edge at 10 and modules 4.3 wide, the edges fall at 10, 14, 19 and 23:
            // widths of 4, 5 and 4, with no gap between them.
            const int x0 = edge(symbol.left(), x), x1 = edge(symbol.left(), x + 1);
            const int y0 = edge(symbol.top(), y), y1 = edge(symbol.top(), y + 1);
            painter.fillRect(QRect(x0, y0, x1 - x0, y1 - y0), Qt::black);
        }
    }
    painter.restore();
    return true;
}

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {
    setFixedSize(kSize, kSize);
    setAccessibleName(QStringLiteral("qr code"));
}

void QrCodeView::setText(const QByteArray& text) {
    // The same text again costs no repaint, so views that leave the code unchanged are cheap.
    if (text == _text) return;
    _text = text;
    update();
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (_text.isEmpty()) return;
    paintQrCode(p, rect(), _text, kQuietZone);
}

PairingQrCard::PairingQrCard(QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    auto* box = new QFrame(this);
    VexTheme::setStyleClass(box, "whiteBox");
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(12, 12, 12, 12);
    _qr = new QrCodeView(box);
    boxLayout->addWidget(_qr);
    col->addWidget(box, 0, Qt::AlignHCenter);
    auto* hint = makeLabel(tr("Отсканируйте QR в VEX на телефоне. Не отправляйте этот QR другим людям."),
                           TextRole::bodySmall, this);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    col->addWidget(hint);
    // An explicitly hidden child stays hidden when its parent is shown, so no empty white box
    // appears before the first payload.
    setVisible(false);
}

void PairingQrCard::setPayload(const std::optional<std::string>& payload) {
    if (payload) _payload = QByteArray::fromStdString(*payload);
    else _payload.reset();
    // Without a payload the view gets an empty text, so the previous code is dropped and not
    // merely hidden.
    _qr->setText(_payload.value_or(QByteArray()));
    setVisible(_payload.has_value());
}

}  // namespace vex::gui
