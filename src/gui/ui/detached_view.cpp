/*
 * Fills the window in place of a node that cannot be shown, with a title, a text and one button.
 * setView stores the reach and rewrites all three, and the button later reads that stored reach to
 * decide which signal it emits. The view itself starts or retries nothing; it only asks through
 * its signals. title() and text() give back what the labels show.
 */
#include "ui/detached_view.h"

#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"

namespace vex::gui {

DetachedView::DetachedView(QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(48, 32, 48, 32);
    col->setSpacing(16);
    col->addStretch(1);
    col->addWidget(makeIconLabel("link_off", 48, colors::muted, this), 0, Qt::AlignHCenter);
    _title = makeLabel({}, TextRole::titleLarge, this);
    _title->setAlignment(Qt::AlignCenter);
    col->addWidget(_title);
    _text = makeLabel({}, TextRole::bodyLarge, this);
    _text->setAlignment(Qt::AlignCenter);
    _text->setWordWrap(true);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the command can be copied
    col->addWidget(_text);
    _action = makePrimaryButton({}, {}, this);
    // The reach is read at the click, not when connecting, so this one connection serves both
    // views and follows each setView.
    connect(_action, &QPushButton::clicked, this, [this] {
        if (_reach == NodeReach::denied) emit retryRequested();
        else emit startHereRequested();
    });
    col->addSpacing(8);
    col->addWidget(_action, 0, Qt::AlignHCenter);
    col->addStretch(1);
    // Fills the empty labels and button at once, so the widget is readable before its first real
    // view.
    setView(NodeView{NodeReach::stopped});
}

// Every reach other than denied gets the stopped text, so the caller should pass only stopped or
// denied.
void DetachedView::setView(const NodeView& view) {
    _reach = view.reach;
    if (_reach == NodeReach::denied) {
        // Escaped because the name goes into rich text, where a "<" or "&" in it would be read as
        // markup. An empty name falls back to "vex-storage".
        const QString group =
            QString::fromStdString(view.accessGroup.empty() ? "vex-storage" : view.accessGroup).toHtmlEscaped();
        _title->setText(tr("Нет доступа к узлу"));
        // In the sentence the name's hyphens do not break the line; the command keeps plain ones to copy.
        QString unbroken = group;
        // U+2011 looks like a hyphen but allows no line break. It goes only into %1; the command's
        // %2 takes the untouched name, since a shell would not match the group with U+2011 in it.
        unbroken.replace(QLatin1Char('-'), QChar(0x2011));
        _text->setTextFormat(Qt::RichText);
        _text->setText(tr("Хранилище работает на этом компьютере как системная служба. Управлять им "
                          "могут участники группы «%1». Добавьте себя в неё командой"
                          "<br><br><nobr>sudo usermod -aG %2 $USER</nobr><br><br>"
                          "и войдите в систему заново.")
                           .arg(unbroken, group));
        _action->setText(tr("Проверить снова"));
    } else {
        _title->setText(tr("Узел остановлен"));
        // The same label serves both views, so the format has to be set back after a denied one.
        _text->setTextFormat(Qt::PlainText);
        _text->setText(tr("Узел хранилища, который показывало это окно, больше не работает. "
                          "Когда он запустится снова, окно подключится к нему само."));
        _action->setText(tr("Запустить узел здесь"));
    }
    _action->setAccessibleName(_action->text());
}

QString DetachedView::title() const { return _title->text(); }
// What a person reads (the denied text is rich text).
QString DetachedView::text() const {
    // QLabel returns its source text, which for the denied view still holds the tags and entities.
    if (_text->textFormat() != Qt::RichText) return _text->text();
    QTextDocument doc;
    doc.setHtml(_text->text());
    return doc.toPlainText();
}

}  // namespace vex::gui
