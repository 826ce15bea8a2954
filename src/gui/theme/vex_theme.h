#pragma once
// The application's one dark theme: colours, text roles, fonts and the
// component defaults (a style sheet plus palette). install() is called once
// by the program, and by widget tests, on the GUI thread before any widget
// is made. Everything else here is a constant or a pure helper.
#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace vex::gui {

namespace colors {
inline const QColor primary{0x42, 0x5C, 0xE5};
inline const QColor onPrimary{Qt::white};
inline const QColor secondary{0x70, 0x48, 0xD8};
inline const QColor error{0xFF, 0x4D, 0x5E};
inline const QColor surface{0x0D, 0x16, 0x21};
inline const QColor onSurface{0xF4, 0xF7, 0xFB};
inline const QColor outline{Qt::white};  // the scheme's outline: the stopped-server dot
inline const QColor scaffold{0x07, 0x10, 0x18};
inline const QColor card{0x18, 0x22, 0x31};
inline const QColor muted{0x9A, 0xA6, 0xB5};
inline const QColor hint{0x66, 0x70, 0x85};
inline const QColor snackBar{0x20, 0x2B, 0x3A};
inline const QColor divider{255, 255, 255, 15};  // white at 6 %
inline const QColor running{0x4C, 0xAF, 0x50};
inline const QColor successDark{0x38, 0x8E, 0x3C};
}  // namespace colors

enum class TextRole { headline, titleLarge, titleMedium, bodyLarge, bodyMedium, bodySmall, labelLarge, mono, monoSmall };

class VexTheme {
public:
    // Fonts (Inter, then the fallbacks), palette and style sheet for the whole application.
    static void install(QApplication& app);
    static QString styleSheet();
    static QFont font(TextRole role);
    // Font and colour of a role on a label; the colour goes through the style sheet.
    static void applyRole(QLabel* label, TextRole role);
    // Marks a widget for one of the style sheet's classes ("card", "panel", "primary", ...).
    static void setStyleClass(QWidget* widget, const char* cls);
};

// A label of the given role. Texts that came from a phone must pass
// Qt::PlainText so that markup in them is shown, never interpreted.
QLabel* makeLabel(const QString& text, TextRole role, QWidget* parent = nullptr,
                  Qt::TextFormat format = Qt::PlainText);

}  // namespace vex::gui
