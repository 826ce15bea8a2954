#pragma once
// Which node the window speaks to: a node that already runs (found through
// its control socket, SocketLink) when one answers, else a node in this
// process (ServiceBridge). It holds one NodeLink at a time and says when it
// replaced it; the window then speaks to the new one. The in-process node
// also starts when the attached node has stopped and the person asks for one
// here (startHere).
//
// GUI thread only.
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

#include "node_link.h"

namespace vex::gui {

class NodeChoice : public QObject {
    Q_OBJECT
public:
    using LocalFactory = std::function<std::unique_ptr<NodeLink>()>;

    // sockets: the control sockets to try, in order; none means the node
    // always runs here. makeLocal builds the in-process link (unstarted).
    NodeChoice(QStringList sockets, QString windowSettingsFile, LocalFactory makeLocal, QObject* parent = nullptr);
    ~NodeChoice() override;

    // The control sockets a window tries: the user's node, then the system service's.
    static QStringList defaultSockets();

    // The link in use; replaced links are deleted once their call has returned.
    NodeLink& link() const { return *_link; }

    // Starts the link in use, and every link that replaces it.
    void start();
    // Replaces the link to a stopped node with a node in this process; nothing
    // when the node already runs here.
    void startHere();

signals:
    void linkReplaced(vex::gui::NodeLink* link);

private:
    LocalFactory _makeLocal;
    std::unique_ptr<NodeLink> _link;
    bool _socketLink = false;  // the link held is the one to a node of another process
    bool _started = false;
};

}  // namespace vex::gui
