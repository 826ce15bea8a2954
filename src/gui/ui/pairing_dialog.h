#pragma once
// The pairing dialog: the QR of the active code with a manual-code button,
// or, while a phone waits for approval, the newest such request with
// "Отклонить" and "Разрешить". Drawn inside the window above a scrim (a click
// outside does nothing). Every 500 ms it asks for fresh values and closes
// itself once more devices are paired than when it opened. It renders only
// the NodeView it is given and reports the user's choices as signals.
// GUI thread only. Deletes itself after closing.
#include <QWidget>
#include <optional>
#include <string>

#include "ui/node_view.h"

class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

namespace vex::gui {

class PairingQrCard;

class PairingDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTickMs = 500;

    // Covers parent; the peer count of view is the one to beat.
    PairingDialog(const NodeView& view, QWidget* parent);
    void setView(const NodeView& view);

    bool showsApproval() const;
    bool showsQr() const;
    // Closes and schedules deletion; emits closed once.
    void close();

signals:
    void approveRequested(const QString& requestId);
    void denyRequested(const QString& requestId);
    // The payload without the QR secret, for the clipboard.
    void copyRequested(const QString& text);
    void refreshRequested();
    void closed();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QWidget* _buildQrContent();
    QWidget* _buildApprovalContent();
    void _tick();
    void _render();

    NodeView _view;
    std::size_t _initialPeerCount;
    bool _closed = false;
    QTimer* _timer;
    QWidget* _panel;
    QWidget* _qrContent;
    QWidget* _approvalContent;
    PairingQrCard* _qrCard;
    QLabel* _approvalText;
    QLabel* _approvalId;
    QString _shownRequestId;
};

}  // namespace vex::gui
