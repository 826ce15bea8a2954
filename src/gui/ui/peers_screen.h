#pragma once
// The paired devices, one card each, and the way to cut one off (with or
// without deleting what it stores). Renders the NodeView it is given; the
// revocation and the refresh are signals. GUI thread only.
#include <QWidget>
#include <vector>

#include "ui/node_view.h"

class QStackedLayout;
class QToolButton;

namespace vex::gui {

class VexScrollColumn;

class VexDialog;

class PeersScreen : public QWidget {
    Q_OBJECT
public:
    explicit PeersScreen(QWidget* parent = nullptr);
    void setView(const NodeView& view);
    // The refresh button for the app bar above the screen.
    QList<QWidget*> appBarActions() const;
    // The revoke dialog; done after a choice. Public for tests.
    VexDialog* askRevoke(const QString& userUuid, const QString& name);

signals:
    void refreshRequested();
    void revokeRequested(const QString& userUuid, bool wipe);
    void closeRequested();

private:
    QToolButton* _refresh;
    QStackedLayout* _pages;
    VexScrollColumn* _column;
};

}  // namespace vex::gui
