#pragma once
// Icons by name, drawn from the Material Icons font (Debian
// fonts-material-design-icons-iconfont, found through fontconfig). GUI
// thread only. A name missing from the table, or a missing font, gives an
// empty pixmap and icon rather than a wrong glyph.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

namespace vex::gui {

// The font's code point for an icon name ("lock", "qr_code", ...), or 0.
char32_t iconCodepoint(const QString& name);
// True when the icon font is installed.
bool iconFontAvailable();

// The icon at size × size logical pixels in the colour, for the current screen's pixel ratio.
QPixmap iconPixmap(const QString& name, int size, const QColor& color);
// A button icon: the colour when enabled, the muted disabled colour otherwise.
QIcon vexIcon(const QString& name, const QColor& color, int size = 24);
// A label holding only the icon; it has no accessible name of its own.
QLabel* makeIconLabel(const QString& name, int size, const QColor& color, QWidget* parent = nullptr);

}  // namespace vex::gui
