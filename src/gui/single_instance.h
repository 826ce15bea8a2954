#pragma once
// One vex-storage per user: the first instance listens on a local socket
// named after the user; a later one connects, asks it to show its window and
// exits. GUI thread only.
#include <QObject>
#include <QString>

class QLocalServer;

namespace vex::gui {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // name: the socket name; the default is per user (and per XDG_RUNTIME_DIR).
    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    static QString defaultName();

    // True when another instance answered (and, with askToShow, was asked to
    // show itself); false when this process is now the one instance.
    bool notifyRunningInstance(bool askToShow = true, int timeoutMs = 1000);
    // Starts listening; a stale socket of a crashed instance is removed first.
    bool listen();

signals:
    // Another start of the program asked this one to show its window.
    void showRequested();

private:
    QString _name;
    QLocalServer* _server = nullptr;
};

}  // namespace vex::gui
