#pragma once
// The screens' modal dialogs: a title, content, a text button "Отмена" and a
// primary button. They open without a nested event loop (QDialog::open) and
// answer through a callback; closing by Escape or the window's close button
// counts as "no", and Enter presses the primary button. GUI thread only.
#include <QDialog>
#include <functional>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace vex::gui {

class VexDialog : public QDialog {
    Q_OBJECT
public:
    // Deletes itself when closed.
    VexDialog(const QString& title, const QString& acceptText, QWidget* parent);
    QVBoxLayout* content() const { return _content; }
    QPushButton* acceptButton() const { return _accept; }
    QPushButton* cancelButton() const { return _cancel; }

private:
    QVBoxLayout* _content;
    QPushButton* _accept;
    QPushButton* _cancel;
};

// Asks with "Отмена" / "OK"; done(true) only for "OK".
// The system's folder chooser titled "Папка хранилища"; nothing when cancelled.
std::optional<QString> askStorageFolder(QWidget* parent);

// acceptText names the primary button ("OK" unless it says what it does).
VexDialog* askConfirmation(QWidget* parent, const QString& title, const QString& message,
                           std::function<void(bool)> done, const QString& acceptText = QStringLiteral("OK"));

}  // namespace vex::gui
