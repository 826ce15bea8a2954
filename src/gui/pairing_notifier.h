#pragma once
// Tells the user about a phone's pairing request while the window is out of
// sight: one desktop notification per request the node reports as created
// (the typed event, never a comparison of views) ("Запрос доступа"),
// through the desktop's notification service (org.freedesktop.Notifications)
// or, where there is none, the tray icon's message. A notification whose
// request was decided or expired meanwhile is withdrawn. Clicking one asks
// for the window. GUI thread only.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "models/storage_snapshot.h"  // PendingPairRequest

namespace vex::gui {

class PairingNotifier : public QObject {
    Q_OBJECT
public:
    // The notification's title ("Запрос доступа").
    static QString title() { return tr("Запрос доступа"); }

    // windowOutOfSight: whether the window is hidden or minimised now.
    PairingNotifier(std::function<bool()> windowOutOfSight, QObject* parent = nullptr);

    // The bus that has the notification service (the session bus by default).
    void setBus(const QDBusConnection& bus);
    // Shows a message without a notification service (the tray icon's, in the program).
    void setFallback(std::function<void(const QString& title, const QString& text)> fallback) {
        _fallback = std::move(fallback);
    }

    // A phone asked to pair (the node's PairRequestCreated): a notification
    // while the window is out of sight, none otherwise.
    void requestCreated(const QString& requestId, const QString& nodeId, const QString& name);
    // Every view's pending requests: the notifications of those that are gone
    // (decided or expired) are withdrawn.
    void update(const std::vector<PendingPairRequest>& pending);

    // "<name or node id> просит доступ к хранилищу", as plain text.
    static QString text(const PendingPairRequest& request);

signals:
    // The user clicked one of our notifications.
    void activated();

private slots:
    void _onActionInvoked(uint id, const QString& action);
    void _onClosed(uint id, uint reason);

private:
    void _notify(const PendingPairRequest& request);
    void _withdraw(const std::string& requestId);

    std::function<bool()> _outOfSight;
    std::function<void(const QString&, const QString&)> _fallback;
    QDBusConnection _bus;
    std::set<std::string> _live;                 // reported and not yet seen gone
    std::map<std::string, uint> _notifications;  // request id -> id given by the notification service
};

}  // namespace vex::gui
