/*
 * Turns pairing requests into desktop notifications over D-Bus and takes them back once the
 * request is settled. requestCreated() records the id in _live and, with the window out of sight,
 * sends an asynchronous Notify whose reply puts the service's id into _notifications. update()
 * compares _live with the pending requests of a view and withdraws those that are gone, while the
 * service's own signals are matched by id against _notifications. A reply may come later than the
 * decision, so _live says whether a notification may stay.
 */
#include "pairing_notifier.h"
#include "util/display_text.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace vex::gui {

namespace {
constexpr auto kService = "org.freedesktop.Notifications";
constexpr auto kPath = "/org/freedesktop/Notifications";
constexpr auto kInterface = "org.freedesktop.Notifications";
}  // namespace

PairingNotifier::PairingNotifier(std::function<bool()> windowOutOfSight, QObject* parent)
    : QObject(parent), _outOfSight(std::move(windowOutOfSight)), _bus(QDBusConnection::sessionBus()) {
    setBus(_bus);
}

void PairingNotifier::setBus(const QDBusConnection& bus) {
    // Signals of the previous bus must stop first, since an id it reports could equal one given by
    // the new bus's service.
    _bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(_onActionInvoked(uint, QString)));
    _bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(_onClosed(uint, uint)));
    _bus = bus;
    if (!_bus.isConnected()) return;
    _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(_onActionInvoked(uint, QString)));
    _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(_onClosed(uint, uint)));
}

QString PairingNotifier::text(const PendingPairRequest& request) {
    const std::string who = request.name.empty() ? request.nodeId : isolatedName(request.name);
    return tr("%1 просит доступ к хранилищу").arg(QString::fromStdString(who));
}

void PairingNotifier::requestCreated(const QString& requestId, const QString& nodeId, const QString& name) {
    PendingPairRequest r;
    r.requestId = requestId.toStdString();
    r.nodeId = nodeId.toStdString();
    r.name = name.toStdString();
    // Recorded with a visible window too; the reply handler in _notify() looks here to learn
    // whether the request is still open.
    _live.insert(r.requestId);
    if (_outOfSight()) _notify(r);
}

void PairingNotifier::update(const std::vector<PendingPairRequest>& pending) {
    std::set<std::string> now;
    for (const auto& r : pending) now.insert(r.requestId);
    // With _live {a, b} and pending {b, c}, a is withdrawn and erased, b stays, and c is not
    // added: requestCreated() alone announces requests.
    for (auto it = _live.begin(); it != _live.end();) {
        if (now.count(*it)) {
            ++it;
            continue;
        }
        _withdraw(*it);
        it = _live.erase(it);
    }
}

void PairingNotifier::_notify(const PendingPairRequest& request) {
    const QString title = PairingNotifier::title();
    const QString body = text(request);
    if (!_bus.isConnected()) {
        if (_fallback) _fallback(title, body);
        return;
    }
    // The explicit uint and int types matter, because the D-Bus signature is built from them. Here
    // 0 replaces no earlier notification and -1 leaves the expiry to the service.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The body may carry a subset of HTML; a phone-chosen name is text, never markup.
    call << QStringLiteral("VEX Storage") << uint(0) << QStringLiteral("vex-storage") << title << body.toHtmlEscaped()
         << QStringList{QStringLiteral("default"), tr("Открыть")}
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("vex-storage")},
                        {QStringLiteral("category"), QStringLiteral("im.received")}}
         << int(-1);
    // Asynchronous: a slow or absent service must not stall the window.
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    // The id and texts are captured as copies, since the request is a local of requestCreated()
    // and is gone when the reply comes.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, requestId = request.requestId, title, body] {
                watcher->deleteLater();
                QDBusPendingReply<uint> reply = *watcher;
                if (reply.isError()) {
                    if (_fallback) _fallback(title, body);
                    return;
                }
                // Decided while the service was answering: take it back at once.
                if (!_live.count(requestId)) {
                    // Stored first because _withdraw() finds the service's id only through this
                    // map.
                    _notifications[requestId] = reply.value();
                    _withdraw(requestId);
                    return;
                }
                _notifications[requestId] = reply.value();
            });
}

void PairingNotifier::_withdraw(const std::string& requestId) {
    auto it = _notifications.find(requestId);
    // No entry means the fallback showed it, it was closed already, or the reply is still on its
    // way.
    if (it == _notifications.end()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << it->second;
    _bus.asyncCall(call);
    _notifications.erase(it);
}

void PairingNotifier::_onActionInvoked(uint id, const QString& action) {
    if (action != QStringLiteral("default")) return;
    // The service also reports clicks on other programs' notifications, so an unknown id is
    // ignored.
    for (const auto& [request, shown] : _notifications)
        if (shown == id) {
            emit activated();
            return;
        }
}

void PairingNotifier::_onClosed(uint id, uint) {
    // Only the shown id is forgotten; the request stays in _live until update() sees it gone.
    for (auto it = _notifications.begin(); it != _notifications.end(); ++it)
        if (it->second == id) {
            _notifications.erase(it);
            return;
        }
}

}  // namespace vex::gui
