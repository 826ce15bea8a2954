#include "single_instance.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

namespace vex::gui {
namespace {
constexpr char kShow[] = "show\n";
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), _name(std::move(name)) {}

QString SingleInstance::defaultName() {
    // Qt puts a bare name into the temporary folder; the uid keeps users apart.
    return QStringLiteral("vex-storage-%1").arg(::getuid());
}

bool SingleInstance::notifyRunningInstance(bool askToShow, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(_name);
    if (!socket.waitForConnected(timeoutMs)) return false;
    if (askToShow) {
        socket.write(kShow);
        socket.waitForBytesWritten(timeoutMs);
    }
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen() {
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_name)) {
        // Nobody answered before, so the socket file is left over from a crash.
        QLocalServer::removeServer(_name);
        if (!_server->listen(_name)) return false;
    }
    connect(_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = _server->nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                if (s->readAll().contains("show")) emit showRequested();
            });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    return true;
}

}  // namespace vex::gui
