#pragma once
// The error phase: a red error icon, the failure's text (or "Неизвестная
// ошибка") and "Повторить", which asks for the service's init again.
#include <QWidget>
#include <optional>
#include <string>

class QLabel;

namespace vex::gui {

class ErrorView : public QWidget {
    Q_OBJECT
public:
    explicit ErrorView(QWidget* parent = nullptr);
    void setMessage(const std::optional<std::string>& message);
    QString message() const;

signals:
    void retryRequested();

private:
    QLabel* _message;
};

}  // namespace vex::gui
