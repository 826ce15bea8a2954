#pragma once
// The QR image of the pairing payload: a white rounded box around a 180 px
// QR code (level L, smallest version, quiet zone 10) and the hint below it.
// Shows nothing, at zero size, while there is no payload. GUI thread only.
#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;

namespace vex::gui {

// The QR symbol of the text, black modules on white, module edges on whole
// pixels. Returns false (and draws nothing) when the text does not fit a QR code.
bool paintQrCode(class QPainter& painter, const QRect& target, const QByteArray& text, int quietZone);

class QrCodeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 180;
    static constexpr int kQuietZone = 10;
    explicit QrCodeView(QWidget* parent = nullptr);
    void setText(const QByteArray& text);
    QByteArray text() const { return _text; }
    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QByteArray _text;
};

class PairingQrCard : public QWidget {
    Q_OBJECT
public:
    explicit PairingQrCard(QWidget* parent = nullptr);
    // The payload with the QR secret, or none while no code is active.
    void setPayload(const std::optional<std::string>& payload);
    bool hasCode() const { return _payload.has_value(); }
    QByteArray payload() const { return _payload.value_or(QByteArray()); }

private:
    std::optional<QByteArray> _payload;
    QrCodeView* _qr;
};

}  // namespace vex::gui
