#include "service_bridge.h"

#include <QMetaObject>
#include <QPointer>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "services/app_settings.h"
#include "models/node_events.h"
#include "services/preferences_store.h"
#include "services/storage_service.h"
#include "util/async.h"
#include "util/errors.h"

namespace vex::gui {

namespace asio = boost::asio;

// Everything below the GUI thread. Members other than io, work and thread are
// touched only on the loop thread.
struct ServiceBridge::Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::filesystem::path settingsFile;
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<StorageService> service;
    std::vector<std::string> addresses;
    int subscription = 0;
    bool refreshQueued = false;
    bool changeSeen = false;  // a service event since the last view
};

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

ServiceBridge::ServiceBridge(std::filesystem::path settingsFile, QObject* parent)
    : QObject(parent), _loop(std::make_unique<Loop>()) {
    qRegisterMetaType<vex::gui::NodeView>();
    _loop->settingsFile = std::move(settingsFile);
}

ServiceBridge::~ServiceBridge() {
    Loop* l = _loop.get();
    if (!l->thread.joinable()) return;
    // Stop the node on its own loop, let the loop run dry, then join. A node
    // that does not stop in time is abandoned with the loop.
    std::promise<void> stopped;
    auto done = stopped.get_future();
    asio::post(l->io, [l, &stopped] {
        auto finish = [l, &stopped](std::exception_ptr e) {
            if (e) std::fprintf(stderr, "shutdown failed: %s\n", errorText(e).c_str());
            l->service.reset();
            l->prefs.reset();
            l->work.reset();
            stopped.set_value();
        };
        if (!l->service) return finish(nullptr);
        if (l->subscription) l->service->unsubscribe(l->subscription);
        asio::co_spawn(l->io, l->service->shutdownGracefully(), finish);
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) l->io.stop();
    l->thread.join();
    // A node abandoned mid-shutdown goes only after its worker jobs have finished.
    OffloadPool::drain(l->io);
    l->service.reset();
    l->prefs.reset();
}

void ServiceBridge::start() {
    Loop* l = _loop.get();
    if (l->thread.joinable()) return;
    l->thread = std::thread([l] { l->io.run(); });
    asio::post(l->io, [this, l] {
        l->prefs = l->settingsFile.empty() ? std::make_unique<PreferencesStore>()
                                           : std::make_unique<PreferencesStore>(l->settingsFile);
        l->service = std::make_unique<StorageService>(*l->prefs, l->io.get_executor());
        l->addresses = StorageService::localAddresses();
        // Events arrive on the loop after the operation that caused them; look once they have settled.
        l->subscription = l->service->subscribe([this, l](const NodeEvent&) {
            l->changeSeen = true;
            _scheduleRefresh();
        });
    });
    init();
}

void ServiceBridge::_scheduleRefresh() {
    Loop* l = _loop.get();
    if (l->refreshQueued) return;
    l->refreshQueued = true;
    asio::post(l->io, [this, l] {
        l->refreshQueued = false;
        _emitView();
        if (std::exchange(l->changeSeen, false))
            QMetaObject::invokeMethod(this, [this] { emit serviceChanged(); }, Qt::QueuedConnection);
    });
}

void ServiceBridge::_emitView() {
    Loop* l = _loop.get();
    if (!l->service) return;
    NodeView view;
    try {
        view.snapshot = l->service->snapshot();
        view.addresses = l->addresses;
        if (view.snapshot.activePairCode) {
            view.qrPayload = l->service->pairingPayloadJson(l->addresses, true);
            view.manualPayload = l->service->pairingPayloadJson(l->addresses, false);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "snapshot failed: %s\n", errorText(e).c_str());
        return;
    }
    QMetaObject::invokeMethod(this, [this, view = std::move(view)] { emit viewChanged(view); }, Qt::QueuedConnection);
}

void ServiceBridge::_fail(const QString& name, const std::string& text) {
    QMetaObject::invokeMethod(
        this, [this, name, t = qs(text)] { emit callFailed(name, t); }, Qt::QueuedConnection);
}

void ServiceBridge::_run(const QString& name, std::function<void(StorageService&)> job) {
    Loop* l = _loop.get();
    asio::post(l->io, [this, l, name, job = std::move(job)] {
        if (!l->service) return;
        try {
            job(*l->service);
        } catch (const std::exception& e) {
            _fail(name, errorText(e));
        }
        _emitView();
    });
}

void ServiceBridge::_spawn(const QString& name, std::function<Task<void>(StorageService&)> make,
                           std::function<void(std::exception_ptr)> after) {
    Loop* l = _loop.get();
    asio::post(l->io, [this, l, name, make = std::move(make), after = std::move(after)] {
        if (!l->service) return;
        asio::co_spawn(l->io, make(*l->service), [this, name, after](std::exception_ptr e) {
            if (after) after(e);
            else if (e) _fail(name, errorText(e));
            _emitView();
        });
    });
}

void ServiceBridge::_query(std::function<void(StorageService&)> job) {
    Loop* l = _loop.get();
    asio::post(l->io, [this, l, job = std::move(job)] {
        if (!l->service) return;
        try {
            job(*l->service);
        } catch (const std::exception& e) {
            _fail(QStringLiteral("query"), errorText(e));
        }
    });
}

void ServiceBridge::init() {
    _spawn(QStringLiteral("init"), [](StorageService& s) { return s.init(); });
}

void ServiceBridge::toggleServer() {
    _spawn(QStringLiteral("toggleServer"), [](StorageService& s) { return s.toggleServer(); });
}

void ServiceBridge::completeOnboarding(const QString& folder, bool localOnly) {
    _spawn(QStringLiteral("completeOnboarding"), [f = folder.toStdString(), localOnly](StorageService& s) {
        return s.completeOnboarding(f, localOnly, AppSettings::kDefaultPort);
    });
}

void ServiceBridge::shutdownGracefully() {
    _spawn(QStringLiteral("shutdownGracefully"), [](StorageService& s) { return s.shutdownGracefully(); },
           [this](std::exception_ptr e) {
               const QString text = e ? qs(errorText(e)) : QString();
               QMetaObject::invokeMethod(
                   this, [this, ok = !e, text] { emit shutdownFinished(ok, text); }, Qt::QueuedConnection);
           });
}

void ServiceBridge::issuePairingCode() {
    _run(QStringLiteral("issuePairingCode"), [this](StorageService& s) {
        s.issuePairingCode();
        _emitView();  // the view with the new code arrives before the signal to open the dialog
        QMetaObject::invokeMethod(this, [this] { emit pairingCodeIssued(); }, Qt::QueuedConnection);
    });
}

void ServiceBridge::clearExpiredPairCode() {
    _run(QStringLiteral("clearExpiredPairCode"), [](StorageService& s) { s.clearExpiredPairCode(); });
}

void ServiceBridge::clearPairingAfterOnboarding() {
    _run(QStringLiteral("clearPairingAfterOnboarding"),
         [](StorageService& s) { s.clearShowPairingAfterOnboarding(); });
}

void ServiceBridge::approvePairRequest(const QString& requestId) {
    _run(QStringLiteral("approvePairRequest"),
         [id = requestId.toStdString()](StorageService& s) { s.approvePairRequest(id); });
}

void ServiceBridge::denyPairRequest(const QString& requestId) {
    _run(QStringLiteral("denyPairRequest"),
         [id = requestId.toStdString()](StorageService& s) { s.denyPairRequest(id); });
}

void ServiceBridge::requestDefaultStoragePath() {
    Loop* l = _loop.get();
    asio::post(l->io, [this] {
        std::string path;
        try {
            path = StorageService::defaultStoragePath();
        } catch (const std::exception& e) {
            _fail(QStringLiteral("defaultStoragePath"), errorText(e));
            return;
        }
        QMetaObject::invokeMethod(
            this, [this, p = qs(path)] { emit defaultStoragePathReady(p); }, Qt::QueuedConnection);
    });
}

void ServiceBridge::revokePeer(const QString& userUuid, bool wipe) {
    _spawn(QStringLiteral("revokePeer"),
           [id = userUuid.toStdString(), wipe](StorageService& s) { return s.revokePeer(id, wipe); });
}

// Results go to the bridge's (GUI) thread first; the receiver is looked at only there.
void ServiceBridge::listAudit(QObject* receiver, std::function<void(std::vector<AuditEntry>)> done) {
    _query([this, target = QPointer<QObject>(receiver), done](StorageService& s) {
        QMetaObject::invokeMethod(
            this, [target, done, v = s.listAudit()]() mutable { if (target) done(std::move(v)); },
            Qt::QueuedConnection);
    });
}

void ServiceBridge::listStoredBlobs(QObject* receiver, std::function<void(std::vector<StoredBlobMetadata>)> done) {
    _query([this, target = QPointer<QObject>(receiver), done](StorageService& s) {
        QMetaObject::invokeMethod(
            this, [target, done, v = s.listStoredBlobs()]() mutable { if (target) done(std::move(v)); },
            Qt::QueuedConnection);
    });
}

void ServiceBridge::call(const QString& name, AsyncJob job, QObject* receiver,
                         std::function<void(const std::optional<QString>& error)> done) {
    _spawn(name, std::move(job), [this, target = QPointer<QObject>(receiver), done](std::exception_ptr e) {
        std::optional<QString> error;
        if (e) error = qs(errorText(e));
        QMetaObject::invokeMethod(
            this, [target, done, error] { if (target) done(error); }, Qt::QueuedConnection);
    });
}

void ServiceBridge::refresh() { asio::post(_loop->io, [this] { _scheduleRefresh(); }); }

void ServiceBridge::post(const QString& name, std::function<void(StorageService&)> job) {
    _run(name, std::move(job));
}

}  // namespace vex::gui
