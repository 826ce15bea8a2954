#pragma once
// The error phase: a red error icon, the failure in words (or "Неизвестная
// ошибка") and "Повторить", which asks for the service's init again. When the
// cause is a port another program holds, a port field and "Сменить порт"
// offer another one; the outcome of that change is shown below them.
#include <QWidget>
#include <optional>
#include <string>

#include "ui/node_view.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace vex::gui {

class ErrorView : public QWidget {
    Q_OBJECT
public:
    explicit ErrorView(QWidget* parent = nullptr);
    void setView(const NodeView& view);
    void setMessage(const std::optional<std::string>& message);
    QString message() const;
    // The end of a port change asked for here: nothing on success (the phase
    // changes), else the failure under the field.
    void portChangeFinished(const std::optional<QString>& error);

signals:
    void retryRequested();
    void portChangeRequested(int port);

private:
    void _changePort();

    QLabel* _message;
    QWidget* _portRow;
    QLineEdit* _port;
    QPushButton* _changePortButton;
    QLabel* _portError;
    std::optional<int> _shownPort;
};

}  // namespace vex::gui
