/*
 * Draws a rotating three-quarter arc in the middle of an otherwise empty page. Showing the spinner
 * starts a repeating timer, each tick advances the angle and asks for a repaint, and hiding it
 * stops the timer.
 */
#include "ui/loading_view.h"

#include <QPainter>
#include <QVBoxLayout>

#include "theme/vex_theme.h"

namespace vex::gui {

LoadingView::LoadingView(QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    auto* spinner = new VexSpinner(40, this);
    spinner->setAccessibleName(tr("Загрузка"));
    col->addWidget(spinner, 0, Qt::AlignCenter);
}

VexSpinner::VexSpinner(int size, QWidget* parent) : QWidget(parent), _size(size) {
    setFixedSize(size, size);
}

void VexSpinner::showEvent(QShowEvent*) {
    if (!_timer) _timer = startTimer(30);
}

void VexSpinner::hideEvent(QHideEvent*) {
    if (_timer) killTimer(_timer);
    _timer = 0;
}

void VexSpinner::timerEvent(QTimerEvent*) {
    // 12 degrees every 30 ms make a full turn in about 0.9 s.
    _angle = (_angle + 12) % 360;
    update();
}

void VexSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = std::max(2.0, _size / 10.0);
    p.setPen(QPen(colors::primary, w, Qt::SolidLine, Qt::RoundCap));
    const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
    // Angles are in sixteenths of a degree, counter-clockwise; the negated start makes the arc
    // turn clockwise.
    p.drawArc(r, -_angle * 16, 270 * 16);
}

}  // namespace vex::gui
