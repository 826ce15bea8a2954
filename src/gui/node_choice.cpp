/*
 * Holds the one link the window speaks through: a socket link first, or an in-process link
 * straight away when the socket list is empty, with startHere() swapping the first kind for the
 * second at most once.
 */
#include "node_choice.h"

#include <cstdio>

#include "control/control_access.h"
#include "socket_link.h"

namespace vex::gui {

NodeChoice::NodeChoice(QStringList sockets, QString windowSettingsFile, LocalFactory makeLocal, QObject* parent)
    : QObject(parent), _makeLocal(std::move(makeLocal)) {
    if (sockets.isEmpty()) {
        _link = _makeLocal();
        return;
    }
    auto socket = std::make_unique<SocketLink>(std::move(sockets), std::move(windowSettingsFile));
    connect(socket.get(), &SocketLink::noNodeFound, this, [this] {
        std::fprintf(stderr, "no running node answers; starting one here\n");
        startHere();
    });
    _socketLink = true;
    _link = std::move(socket);
}

NodeChoice::~NodeChoice() = default;

QStringList NodeChoice::defaultSockets() {
    QStringList paths;
    for (const auto& path : defaultControlSockets()) paths << QString::fromStdString(path);
    return paths;
}

void NodeChoice::start() {
    _started = true;
    _link->start();
}

void NodeChoice::startHere() {
    if (!_socketLink) return;
    // Cleared before anything else, so a repeated request finds nothing left to replace.
    _socketLink = false;
    // The old link may be the one calling: it goes once its call has returned.
    NodeLink* old = _link.release();
    // Late signals of the old link then reach neither this object nor the window.
    old->disconnect();
    old->deleteLater();
    _link = _makeLocal();
    emit linkReplaced(_link.get());
    // Before start() the new link stays idle.
    if (_started) _link->start();
}

}  // namespace vex::gui
