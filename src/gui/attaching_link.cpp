/*
 * Holds one NodeLink at a time and emits its signals again as its own, so outside connections
 * survive when the link underneath is exchanged. The constructor takes a SocketLink when there are
 * sockets to try, else the link from _makeLocal. startHere makes the only exchange, from socket to
 * local, whether called from outside or because the SocketLink emitted noNodeFound. Both kinds
 * enter through _hold, and _started tells startHere whether the new link must be started at once.
 */
#include "attaching_link.h"

#include <cstdio>

#include "control/control_access.h"
#include "socket_link.h"

namespace vex::gui {

AttachingLink::AttachingLink(QStringList sockets, QString windowSettingsFile, LocalFactory makeLocal, QObject* parent)
    : NodeLink(parent), _makeLocal(std::move(makeLocal)) {
    if (sockets.isEmpty()) {
        _hold(_makeLocal());
        return;
    }
    auto socket = std::make_unique<SocketLink>(std::move(sockets), std::move(windowSettingsFile));
    connect(socket.get(), &SocketLink::noNodeFound, this, [this] {
        std::fprintf(stderr, "no running node answers; starting one here\n");
        startHere();
    });
    _socketLink = true;
    _hold(std::move(socket));
}

AttachingLink::~AttachingLink() = default;

QStringList AttachingLink::defaultSockets() {
    QStringList paths;
    if (auto user = userControlSocketPath()) paths << QString::fromStdString(*user);
    paths << QString::fromLatin1(kSystemControlSocket);
    return paths;
}

void AttachingLink::start() {
    _started = true;
    _link->start();
}

void AttachingLink::startHere() {
    // Passes once at most: when the local link is held already, a further call leaves it running.
    if (!_socketLink) return;
    _socketLink = false;
    // The old link may be the one calling: it goes once its call has returned.
    NodeLink* old = _link.release();
    // Drops the forwarding and the noNodeFound handler together, so nothing the old link emits
    // before its deletion mixes with the new link's signals.
    old->disconnect(this);
    old->deleteLater();
    _hold(_makeLocal());
    // If start() has not run yet, the new link stays unstarted and start() reaches it later.
    if (_started) _link->start();
}

void AttachingLink::_hold(std::unique_ptr<NodeLink> link) {
    _link = std::move(link);
    NodeLink* l = _link.get();
    connect(l, &NodeLink::viewChanged, this, &NodeLink::viewChanged);
    connect(l, &NodeLink::serviceChanged, this, &NodeLink::serviceChanged);
    connect(l, &NodeLink::callFailed, this, &NodeLink::callFailed);
    connect(l, &NodeLink::pairingCodeIssued, this, &NodeLink::pairingCodeIssued);
    connect(l, &NodeLink::defaultStoragePathReady, this, &NodeLink::defaultStoragePathReady);
    connect(l, &NodeLink::shutdownFinished, this, &NodeLink::shutdownFinished);
    connect(l, &NodeLink::phaseChanged, this, &NodeLink::phaseChanged);
    connect(l, &NodeLink::pairRequestCreated, this, &NodeLink::pairRequestCreated);
    connect(l, &NodeLink::devicePaired, this, &NodeLink::devicePaired);
    connect(l, &NodeLink::deviceRevoked, this, &NodeLink::deviceRevoked);
    connect(l, &NodeLink::blobStored, this, &NodeLink::blobStored);
    connect(l, &NodeLink::blobDeleted, this, &NodeLink::blobDeleted);
    connect(l, &NodeLink::relayConnectionChanged, this, &NodeLink::relayConnectionChanged);
    connect(l, &NodeLink::discoveryChanged, this, &NodeLink::discoveryChanged);
    connect(l, &NodeLink::serverStarted, this, &NodeLink::serverStarted);
    connect(l, &NodeLink::serverStopped, this, &NodeLink::serverStopped);
    connect(l, &NodeLink::stateChanged, this, &NodeLink::stateChanged);
}

}  // namespace vex::gui
