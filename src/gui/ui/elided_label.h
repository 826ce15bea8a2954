#pragma once
// A one-line plain-text label that ends in "…" when its text does not fit,
// and never asks for more width than it is given: for names a phone chose.
#include <QLabel>

namespace vex::gui {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    ElidedLabel(const QString& text, QWidget* parent = nullptr);
    QString fullText() const { return _full; }
    // Nothing happens when the text is the one shown already.
    void setFullText(const QString& text);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void _elide();
    QString _full;
};

}  // namespace vex::gui
