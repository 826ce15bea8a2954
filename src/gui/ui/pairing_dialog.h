#pragma once
// The pairing dialog: the QR of the active code with a manual-code button,
// or, while a phone waits for approval, the newest such request with
// "Отклонить" and "Разрешить". Drawn inside the window above a scrim (a click
// outside does nothing). Each view it is given is rendered in place; it
// closes itself once a view lists more paired devices than when it opened.
// No timer: views come when the node reports a change. Escape closes the QR
// content (the one with a close button); in the approval content Enter
// presses only a button that has the focus, so that a stray key never lets a
// phone in. Reports the user's choices as signals. GUI thread only. Deletes
// itself after closing.
#include <QWidget>
#include <optional>
#include <string>

#include "ui/node_view.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace vex::gui {

class PairingQrCard;

class PairingDialog : public QWidget {
    Q_OBJECT
public:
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
    void closed();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* _buildQrContent();
    QWidget* _buildApprovalContent();
    void _render();

    NodeView _view;
    std::size_t _initialPeerCount;
    bool _closed = false;
    QWidget* _panel;
    QWidget* _qrContent;
    QWidget* _approvalContent;
    PairingQrCard* _qrCard;
    QLabel* _approvalText;
    QLabel* _approvalId;
    QString _shownRequestId;
};

}  // namespace vex::gui
