/*
 * Keeps the full text apart from the shown one and cuts it anew at each resize, so a label that
 * grows gets its words back.
 */
#include "ui/elided_label.h"

namespace vex::gui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), _full(text) {
    setTextFormat(Qt::PlainText);
    // Ignored makes the layout disregard the text's width, so a long name cannot widen the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setAccessibleName(text);
    setToolTip(text);
    _elide();
}

void ElidedLabel::setFullText(const QString& text) {
    if (text == _full && !text.isEmpty()) return;
    _full = text;
    setAccessibleName(text);
    setToolTip(text);
    _elide();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    _elide();
}

// At least 40 pixels are assumed, however narrow the label is.
void ElidedLabel::_elide() { setText(fontMetrics().elidedText(_full, Qt::ElideRight, qMax(width(), 40))); }

}  // namespace vex::gui
