/*
 * Gives the application its dark look through a default font, a palette and one style sheet, which
 * install() sets in that order. The sheet picks its rules by dynamic properties on widgets, so
 * applyRole() and setStyleClass() write a property and then have the style polish the widget
 * again. Size and weight of a text role come from font(), its colour from the sheet, and
 * makeLabel() brings both together on a new label. The sheet spells its colours out as text, apart
 * from the constants in colors, so a shared colour has to be changed in both places.
 */
#include "theme/vex_theme.h"

#include "theme/keyboard.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QStyle>
#include <QWidget>

namespace vex::gui {
namespace {

// Tried from left to right: the first family present on the machine supplies a glyph, and later
// ones fill in characters it lacks.
const QStringList kFamilies{"Inter", "SF Pro Text", ".AppleSystemUIFont", "Roboto", "sans-serif"};
const QStringList kMonoFamilies{"DejaVu Sans Mono", "Liberation Mono", "monospace"};

// The sheet's textRole selectors compare with this exact text, so a changed spelling here would
// silently lose the colour. The sheet has rules for bodyMedium and bodySmall; the other roles take
// the general QWidget colour #F4F7FB.
const char* roleName(TextRole role) {
    switch (role) {
    case TextRole::headline: return "headline";
    case TextRole::titleLarge: return "titleLarge";
    case TextRole::titleMedium: return "titleMedium";
    case TextRole::bodyLarge: return "bodyLarge";
    case TextRole::bodyMedium: return "bodyMedium";
    case TextRole::bodySmall: return "bodySmall";
    case TextRole::labelLarge: return "labelLarge";
    case TextRole::mono: return "mono";
    case TextRole::monoSmall: return "monoSmall";
    }
    // Reached only by a value outside the enumerators, since the switch covers each of them.
    return "bodyLarge";
}

}  // namespace

// Builds the font afresh on each call: first the family list and hint, then size and weight by
// role. Roles that set no weight keep QFont's normal one.
QFont VexTheme::font(TextRole role) {
    QFont f;
    f.setFamilies(role == TextRole::mono || role == TextRole::monoSmall ? kMonoFamilies : kFamilies);
    // The hint steers Qt's substitution when none of the listed families is installed, so mono
    // text still gets a fixed-width face.
    f.setStyleHint(role == TextRole::mono || role == TextRole::monoSmall ? QFont::Monospace : QFont::SansSerif);
    f.setHintingPreference(QFont::PreferNoHinting);
    // Sizes are in pixels, not points, so they do not change with the screen's font DPI and stay
    // in proportion to the pixel paddings and heights of the sheet. A role without a case would
    // keep the default size.
    switch (role) {
    case TextRole::headline:
        f.setPixelSize(22);
        f.setWeight(QFont::DemiBold);
        // Absolute spacing is in pixels: each letter of a headline sits 0.3 px closer to the next.
        f.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
        break;
    case TextRole::titleLarge: f.setPixelSize(18); f.setWeight(QFont::DemiBold); break;
    case TextRole::titleMedium: f.setPixelSize(16); f.setWeight(QFont::DemiBold); break;
    case TextRole::bodyLarge: f.setPixelSize(15); break;
    case TextRole::bodyMedium: f.setPixelSize(14); break;
    case TextRole::bodySmall: f.setPixelSize(12); break;
    case TextRole::labelLarge: f.setPixelSize(15); f.setWeight(QFont::Medium); break;
    case TextRole::mono: f.setPixelSize(12); break;
    case TextRole::monoSmall: f.setPixelSize(12); break;
    }
    return f;
}

// Can be called again with another role: the new font and property replace the old ones.
void VexTheme::applyRole(QLabel* label, TextRole role) {
    label->setFont(font(role));
    label->setProperty("textRole", roleName(role));
    // Qt does not match property selectors again when a dynamic property changes. Without this
    // pair, a label already polished as bodyLarge and then made bodySmall would get the smaller
    // font but keep the bright colour.
    label->style()->unpolish(label);
    label->style()->polish(label);
}

// A widget has one class at a time, because a second call overwrites the property. The name must
// match a vexClass selector in the sheet exactly; an unknown name raises no error and leaves the
// widget with the general rules.
void VexTheme::setStyleClass(QWidget* widget, const char* cls) {
    widget->setProperty("vexClass", cls);
    // Polishing again makes the sheet's selectors see the new class even on a widget that was
    // styled before.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// With a null parent the caller owns the label until it is put under another widget.
QLabel* makeLabel(const QString& text, TextRole role, QWidget* parent, Qt::TextFormat format) {
    auto* label = new QLabel(parent);
    // Set before the text, so the text is never held under QLabel's default, which guesses at
    // markup. As plain text, "<b>x</b>" shows its tags instead of a bold x.
    label->setTextFormat(format);
    label->setText(text);
    VexTheme::applyRole(label, role);
    return label;
}

// Rule order matters: between selectors of equal weight the later one wins. So
// textColor="onSurface" brightens a label whose role is bodyMedium, and a text button that is both
// hovered and focused shows the focus background. The transparent 2px borders on primary and text
// buttons, tiles and choices reserve the room of the focus ring, so the content does not shift
// when the border gets its colour. Alpha in rgba() runs from 0 to 255 here: 128 is about half.
QString VexTheme::styleSheet() {
    // Fonts are set on the widgets (QFont), never here: a style-sheet font
    // would override the text roles.
    return QStringLiteral(R"(
QWidget { color: #F4F7FB; }
QMainWindow, QWidget#vexRoot, QStackedWidget, QScrollArea, QScrollArea > QWidget > QWidget { background: #071018; }
QWidget[vexClass="transparent"] { background: transparent; }
QToolTip { color: #F4F7FB; background: #202B3A; border: none; padding: 4px 8px; }

QLabel { background: transparent; }
QLabel[textRole="bodyMedium"], QLabel[textRole="bodySmall"] { color: #9AA6B5; }
QLabel[textRole="muted"] { color: #9AA6B5; }

QFrame[vexClass="card"] { background: #182231; border: none; border-radius: 16px; }
QFrame[vexClass="requestCard"] { background: #7048D8; border: none; border-radius: 16px; }
QFrame[vexClass="panel"] { background: #0D1621; border: 1px solid rgba(255, 255, 255, 15); border-radius: 18px; }
QFrame[vexClass="dialog"] { background: #0D1621; border: none; border-radius: 20px; }
QFrame[vexClass="snackBar"] { background: #202B3A; border: none; border-radius: 12px; }
QFrame[vexClass="appBar"] { background: #071018; border: none; }
QFrame[vexClass="whiteBox"] { background: white; border: none; border-radius: 12px; }

QPushButton { border-radius: 12px; min-height: 48px; min-width: 48px; padding: 0 20px;
  font-size: 15px; font-weight: 500; }
QPushButton[vexClass="primary"] { background: #425CE5; color: white; border: 2px solid transparent; }
QPushButton[vexClass="primary"]:hover { background: #5068EA; }
QPushButton[vexClass="primary"]:pressed { background: #3A51CC; }
QPushButton[vexClass="primary"]:disabled { background: rgba(244, 247, 251, 31); color: rgba(244, 247, 251, 97); }
QPushButton[vexClass="secondary"] { background: transparent; color: #425CE5; border: 1px solid rgba(66, 92, 229, 128); }
QPushButton[vexClass="secondary"]:hover { background: rgba(66, 92, 229, 20); }
QPushButton[vexClass="secondary"]:disabled { color: rgba(244, 247, 251, 97); border-color: rgba(244, 247, 251, 31); }
QPushButton[vexClass="text"] { background: transparent; color: #425CE5; border: 2px solid transparent; border-radius: 10px;
  min-height: 44px; min-width: 44px; padding: 0 12px; }
QPushButton[vexClass="text"]:hover { background: rgba(66, 92, 229, 20); }
QPushButton[vexClass="text"]:disabled { color: rgba(244, 247, 251, 97); }
*[vexClass="choice"], *[vexClass="quickAction"] { background: #182231; border: 2px solid transparent; border-radius: 16px; }
*[vexClass="choice"]:hover, *[vexClass="quickAction"]:hover { background: #1E2A3B; }
*[vexClass="choice"]:pressed, *[vexClass="quickAction"]:pressed { background: #243247; }
QFrame[vexClass="requestCard"] QLabel { color: #F4F7FB; }
QFrame[vexClass="requestCard"] QToolButton { color: #F4F7FB; }
QLabel[textColor="onSurface"] { color: #F4F7FB; }
*[vexClass="tile"] { background: transparent; border: 2px solid transparent; border-radius: 12px; }
*[vexClass="tile"]:hover { background: rgba(255, 255, 255, 10); }
*[vexClass="tile"]:pressed { background: rgba(255, 255, 255, 20); }

/* The focus ring: where the keyboard is, in the theme's colours. Controls take
   focus from Tab and the arrow keys only, so a mouse click leaves no ring. */
QPushButton[vexClass="primary"]:focus { border: 2px solid #F4F7FB; }
QPushButton[vexClass="secondary"]:focus, QPushButton[vexClass="text"]:focus, QToolButton:focus {
  border: 2px solid #425CE5; background: rgba(66, 92, 229, 31); }
*[vexClass="choice"]:focus, *[vexClass="quickAction"]:focus, *[vexClass="tile"]:focus {
  border: 2px solid #425CE5; }
QCheckBox:focus { background: rgba(66, 92, 229, 46); border-radius: 6px; }
QCheckBox:focus::indicator { border-color: #F4F7FB; }

QToolButton { background: transparent; border: 2px solid transparent; border-radius: 22px; min-width: 44px; min-height: 44px; color: #9AA6B5; }
QToolButton:hover { background: rgba(255, 255, 255, 15); }
QToolButton:pressed { background: rgba(255, 255, 255, 25); }

QCheckBox { spacing: 12px; }
QCheckBox::indicator { width: 18px; height: 18px; border: 2px solid #9AA6B5; border-radius: 4px; background: transparent; }
QCheckBox::indicator:hover { border-color: #F4F7FB; }
QCheckBox::indicator:checked { background: #425CE5; border-color: #425CE5; image: url(:/assets/icons/check.png); }
QCheckBox::indicator:disabled { border-color: rgba(244, 247, 251, 61); }

QLineEdit { background: #182231; border: 1px solid rgba(255, 255, 255, 15); border-radius: 12px;
  padding: 12px 16px; color: #F4F7FB; selection-background-color: #425CE5; }
QLineEdit:focus { border: 1.5px solid #425CE5; }

QProgressBar { background: #202B3A; border: none; border-radius: 3px; }
QProgressBar::chunk { background: #425CE5; border-radius: 3px; }
QProgressBar[vexClass="thin"] { border-radius: 1px; }
QProgressBar[vexClass="thin"]::chunk { border-radius: 1px; }

QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }
QScrollBar::handle:vertical { background: rgba(255, 255, 255, 40); border-radius: 3px; min-height: 24px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }

QMenu { background: #0D1621; color: #F4F7FB; border: 1px solid rgba(255, 255, 255, 15); padding: 4px; }
QMenu::item { padding: 6px 18px; border-radius: 6px; }
QMenu::item:selected { background: #182231; }
QMenu::separator { height: 1px; background: rgba(255, 255, 255, 15); margin: 4px 8px; }

QTextEdit, QPlainTextEdit { background: transparent; border: none; color: #F4F7FB; }
)");
}

void VexTheme::install(QApplication& app) {
    // Widgets that are given no role inherit this 15 px font.
    QFont base = font(TextRole::bodyLarge);
    app.setFont(base);

    // The palette serves what is drawn without a matching sheet rule, such as placeholder text in
    // line edits and links in rich text.
    QPalette p;
    p.setColor(QPalette::Window, colors::scaffold);
    p.setColor(QPalette::WindowText, colors::onSurface);
    p.setColor(QPalette::Base, colors::card);
    p.setColor(QPalette::AlternateBase, colors::surface);
    p.setColor(QPalette::Text, colors::onSurface);
    p.setColor(QPalette::Button, colors::card);
    p.setColor(QPalette::ButtonText, colors::onSurface);
    p.setColor(QPalette::Highlight, colors::primary);
    p.setColor(QPalette::HighlightedText, colors::onPrimary);
    p.setColor(QPalette::PlaceholderText, colors::hint);
    p.setColor(QPalette::ToolTipBase, colors::snackBar);
    p.setColor(QPalette::ToolTipText, colors::onSurface);
    p.setColor(QPalette::Link, colors::primary);
    // The calls above without a group set the active, inactive and disabled colours alike, so
    // these overrides have to follow them or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, colors::muted);
    p.setColor(QPalette::Disabled, QPalette::Text, colors::muted);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, colors::muted);
    app.setPalette(p);
    app.setStyleSheet(styleSheet());
    EnterPressesButtons::install(app);
}

}  // namespace vex::gui
