#include "ui/error_view.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/icons.h"
#include "theme/vex_components.h"
#include "theme/vex_theme.h"

namespace vex::gui {

ErrorView::ErrorView(QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(32, 32, 32, 32);
    col->setSpacing(16);
    col->addStretch(1);
    col->addWidget(makeIconLabel("error_outline", 48, colors::error, this), 0, Qt::AlignHCenter);
    _message = makeLabel(QStringLiteral("Неизвестная ошибка"), TextRole::bodyLarge, this);
    _message->setAlignment(Qt::AlignCenter);
    _message->setWordWrap(true);
    _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(_message);
    auto* retry = makePrimaryButton(QStringLiteral("Повторить"), {}, this);
    connect(retry, &QPushButton::clicked, this, &ErrorView::retryRequested);
    col->addWidget(retry, 0, Qt::AlignHCenter);
    col->addStretch(1);
}

void ErrorView::setMessage(const std::optional<std::string>& message) {
    _message->setText(message ? QString::fromStdString(*message) : QStringLiteral("Неизвестная ошибка"));
}

QString ErrorView::message() const { return _message->text(); }

}  // namespace vex::gui
