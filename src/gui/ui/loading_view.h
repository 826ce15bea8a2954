#pragma once
// The loading phase: an empty page with a centred progress indicator.
#include <QWidget>

namespace vex::gui {

class LoadingView : public QWidget {
    Q_OBJECT
public:
    explicit LoadingView(QWidget* parent = nullptr);
};

// An indeterminate circular progress indicator in the accent colour; it turns only while shown.
class VexSpinner : public QWidget {
    Q_OBJECT
public:
    explicit VexSpinner(int size, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void timerEvent(QTimerEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    int _size;
    int _timer = 0;
    int _angle = 0;
};

}  // namespace vex::gui
