/*
 * Builds the frame of the modal questions and offers two ready-made ones. The constructor stacks
 * the title, an empty content column and the button row; askConfirmation puts its message in that
 * column and turns the dialog's finished signal into the callback. askStorageFolder does not use
 * the frame: it blocks in Qt's folder chooser until the user answers.
 */
#include "ui/vex_dialog.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/vex_components.h"
#include "theme/vex_theme.h"

namespace vex::gui {

VexDialog::VexDialog(const QString& title, const QString& acceptText, QWidget* parent) : QDialog(parent) {
    // Closing frees the dialog, so a pointer got from askConfirmation must not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    setWindowTitle(title);
    setMinimumWidth(360);
    setMaximumWidth(480);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(24, 20, 24, 16);
    col->setSpacing(14);
    auto* t = makeLabel(title, TextRole::titleLarge, this);
    t->setWordWrap(true);
    col->addWidget(t);
    _content = new QVBoxLayout;
    _content->setSpacing(10);
    col->addLayout(_content);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = _cancel = makeTextButton(tr("Отмена"), {}, this);
    _accept = makePrimaryButton(acceptText, {}, this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_accept, &QPushButton::clicked, this, &QDialog::accept);
    _accept->setDefault(true);  // Enter presses it unless another button has the focus
    buttons->addWidget(cancel);
    buttons->addWidget(_accept);
    col->addLayout(buttons);
}

std::optional<QString> askStorageFolder(QWidget* parent) {
    const QString dir = QFileDialog::getExistingDirectory(parent, VexDialog::tr("Папка хранилища"));
    // The chooser reports a cancel as an empty string; nullopt keeps that from being taken for a
    // path.
    if (dir.isEmpty()) return std::nullopt;
    return dir;
}

VexDialog* askConfirmation(QWidget* parent, const QString& title, const QString& message,
                           std::function<void(bool)> done, const QString& acceptText) {
    auto* d = new VexDialog(title, acceptText, parent);
    auto* m = makeLabel(message, TextRole::bodyMedium, d);
    m->setWordWrap(true);
    d->content()->addWidget(m);
    // finished follows accept and reject alike, so one connection covers both buttons and Escape.
    QObject::connect(d, &QDialog::finished, d, [done = std::move(done)](int r) { done(r == QDialog::Accepted); });
    d->open();
    return d;
}

}  // namespace vex::gui
