/*
 * Makes Enter click the focused push or tool button, through one event filter on the application
 * that sees key presses before the widgets do. Key presses it declines go on to their target
 * unchanged.
 */
#include "theme/keyboard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>

namespace vex::gui {

void EnterPressesButtons::install(QApplication& app) {
    static const char* kName = "vexEnterPressesButtons";
    // The object name marks an installed filter, so a repeated call adds no second one.
    if (app.findChild<EnterPressesButtons*>(QString::fromLatin1(kName))) return;
    auto* filter = new EnterPressesButtons(&app);
    filter->setObjectName(QString::fromLatin1(kName));
    app.installEventFilter(filter);
}

bool EnterPressesButtons::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // The keypad's Enter carries KeypadModifier, so that flag is ignored; Enter with Ctrl, Shift
    // or Alt passes on.
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
    if (!qobject_cast<QPushButton*>(button) && !qobject_cast<QToolButton*>(button)) return false;
    button->animateClick();
    return true;
}

}  // namespace vex::gui
