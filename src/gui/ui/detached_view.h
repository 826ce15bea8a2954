#pragma once
// What the window shows when the node it is in front of runs elsewhere and
// cannot be shown: "Узел остановлен" (the node went away; the window attaches
// again by itself when it comes back, or starts a node here on request), or
// "Нет доступа к узлу" (the system service's node serves only members of its
// group, which the text names, with the command that adds the user).
#include <QWidget>

#include "ui/node_view.h"

class QLabel;
class QPushButton;

namespace vex::gui {

class DetachedView : public QWidget {
    Q_OBJECT
public:
    explicit DetachedView(QWidget* parent = nullptr);
    // reach: stopped or denied.
    void setView(const NodeView& view);
    QString title() const;
    QString text() const;

signals:
    void startHereRequested();
    void retryRequested();

private:
    NodeReach _reach = NodeReach::stopped;
    QLabel* _title;
    QLabel* _text;
    QPushButton* _action;
};

}  // namespace vex::gui
