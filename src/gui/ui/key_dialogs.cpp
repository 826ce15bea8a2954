/*
 * Builds the dialogs used around saving and opening a key backup, and picks its file. The
 * passphrase dialog and the notice open at once and are returned to the caller while still on
 * screen; the passphrase dialog reports through its callback when it finishes. The file chooser
 * instead holds the caller until the person has picked a file or cancelled.
 */
#include "ui/key_dialogs.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/vex_theme.h"
#include "ui/vex_dialog.h"

namespace vex::gui {

namespace {

// Adds a label and a masked input to the dialog's content, so the fields stack in the order of the
// calls. The returned field is a child of d and goes away with it.
QLineEdit* passphraseField(const QString& name, VexDialog* d) {
    auto* label = makeLabel(name, TextRole::bodySmall, d);
    auto* field = new QLineEdit(d);
    field->setEchoMode(QLineEdit::Password);
    field->setAccessibleName(name);
    label->setBuddy(field);
    d->content()->addWidget(label);
    d->content()->addWidget(field);
    return field;
}

}  // namespace

VexDialog* askPassphrase(QWidget* parent, bool twice, std::function<void(std::optional<QString>)> done) {
    auto* d = new VexDialog(twice ? VexDialog::tr("Резервная копия ключей") : VexDialog::tr("Импорт ключей"),
                            twice ? VexDialog::tr("Сохранить") : VexDialog::tr("Импортировать"), parent);
    auto* hint = makeLabel(twice ? VexDialog::tr("Парольная фраза защищает файл. Без неё ключи из копии не "
                                                 "восстановить: храните её отдельно от файла.")
                                 : VexDialog::tr("Парольная фраза, с которой сохранена резервная копия."),
                           TextRole::bodyMedium, d);
    hint->setWordWrap(true);
    d->content()->addWidget(hint);
    QLineEdit* first = passphraseField(VexDialog::tr("Парольная фраза"), d);
    QLineEdit* second = twice ? passphraseField(VexDialog::tr("Парольная фраза ещё раз"), d) : nullptr;
    auto* mismatch = makeLabel(VexDialog::tr("Фразы не совпадают"), TextRole::bodySmall, d);
    mismatch->setStyleSheet(QStringLiteral("color: #FF4D5E;"));
    // Its line is kept while hidden: appearing, it must not squeeze the hint above.
    QSizePolicy keep = mismatch->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    mismatch->setSizePolicy(keep);
    mismatch->hide();
    d->content()->addWidget(mismatch);

    // With "abc" in the first field and the second still empty there is no warning yet, but the
    // button stays disabled; "abc" against "ab" shows the warning too. With a single field only
    // emptiness counts.
    auto check = [d, first, second, mismatch] {
        const bool differ = second && !second->text().isEmpty() && first->text() != second->text();
        mismatch->setVisible(differ);
        d->acceptButton()->setEnabled(!first->text().isEmpty() && !differ && (!second || !second->text().isEmpty()));
    };
    QObject::connect(first, &QLineEdit::textChanged, d, check);
    if (second) QObject::connect(second, &QLineEdit::textChanged, d, check);
    // No textChanged has come yet, so this call puts the button into its disabled starting state.
    check();
    // Both outcomes call done, so it must hold a callable. The text is read here, while the dialog
    // still owns the field.
    QObject::connect(d, &QDialog::finished, d, [first, done = std::move(done)](int r) {
        if (r == QDialog::Accepted) done(first->text());
        else done(std::nullopt);
    });
    d->open();
    first->setFocus();
    return d;
}

VexDialog* showNotice(QWidget* parent, const QString& title, const QString& message) {
    auto* d = new VexDialog(title, QStringLiteral("OK"), parent);
    d->cancelButton()->hide();
    auto* m = makeLabel(message, TextRole::bodyMedium, d);
    m->setWordWrap(true);
    m->setTextInteractionFlags(Qt::TextSelectableByMouse);
    d->content()->addWidget(m);
    d->open();
    return d;
}

std::optional<QString> askBackupFile(QWidget* parent, bool forWriting) {
    const QString file = forWriting
                             ? QFileDialog::getSaveFileName(parent, VexDialog::tr("Резервная копия ключей"),
                                                            QStringLiteral("vex-storage-keys.backup"))
                             : QFileDialog::getOpenFileName(parent, VexDialog::tr("Резервная копия ключей"));
    // Qt's choosers report a cancel as an empty name, which becomes nullopt for the caller.
    if (file.isEmpty()) return std::nullopt;
    return file;
}

}  // namespace vex::gui
