#pragma once
// The paired devices, one card each, and the way to cut one off (with or
// without deleting what it stores). Renders the NodeView it is given in
// place: a device's card is made once and only its texts follow later views,
// so a press on its button is never lost to a rebuild. The revocation and
// the refresh are signals. GUI thread only.
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "ui/node_view.h"

class QFrame;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace vex::gui {

class VexScrollColumn;

class VexDialog;
class ElidedLabel;

class PeersScreen : public QWidget {
    Q_OBJECT
public:
    explicit PeersScreen(QWidget* parent = nullptr);
    void setView(const NodeView& view);
    // The refresh button for the app bar above the screen.
    QList<QWidget*> appBarActions() const;
    // The revoke dialog; done after a choice. Public for tests.
    VexDialog* askRevoke(const QString& userUuid, const QString& name);
    // The card of a device, while it is listed (tests).
    QWidget* cardOf(const QString& userUuid) const;

signals:
    void refreshRequested();
    void revokeRequested(const QString& userUuid, bool wipe);
    void closeRequested();

private:
    struct Card {
        QFrame* frame = nullptr;
        ElidedLabel* title = nullptr;
        ElidedLabel* id = nullptr;
        ElidedLabel* key = nullptr;
        ElidedLabel* added = nullptr;
        ElidedLabel* activity = nullptr;
        ElidedLabel* usage = nullptr;
        QString name;  // for the revoke dialog
    };
    Card _makeCard(const QString& userUuid);
    static void _fill(Card& card, const PeerSummary& p);

    QToolButton* _refresh;
    QStackedLayout* _pages;
    VexScrollColumn* _column;
    QVBoxLayout* _cards;
    std::map<std::string, Card> _shown;  // by user id
    std::vector<std::string> _order;
};

}  // namespace vex::gui
