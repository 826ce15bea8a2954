/*
 * Runs a storage node on a loop thread of this process and presents it to the GUI thread. A call
 * from the window is posted to the loop by _run() (plain calls) or _spawn() (coroutines), works on
 * the service there, and sends a view and then its outcome back as queued calls. Node events
 * return the same way as typed signals, followed by a view that _scheduleView() merges with
 * others. start() has to come first because it builds the service; an operation that finds no
 * service is dropped without an answer. The destructor stops the node and joins the thread.
 */
#include "service_bridge.h"

#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "models/node_events.h"
#include "services/settings_file.h"
#include "services/preferences_store.h"
#include "services/storage_service.h"
#include "surfaces/node_surfaces.h"
#include "theme/format.h"
#include "util/async.h"
#include "util/display_text.h"
#include "util/errors.h"

namespace vex::gui {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Everything below the GUI thread. Members other than io, work, thread,
// viewsWanted and viewsTaken are touched only on the loop thread.
struct ServiceBridge::Loop {
    // A single thread runs this context, so handlers never overlap and the loop's own members need
    // no lock.
    asio::io_context io{1};
    // Keeps run() from returning while the loop is idle; the destructor's handler releases it to
    // let the thread end.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::filesystem::path settingsFile;
    // The service is built on these preferences, so it is released before them wherever both are
    // reset.
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<StorageService> service;
    std::unique_ptr<NodeSurfaces> surfaces;  // the control socket and the web page, when served
    std::vector<std::string> addresses;
    int subscription = 0;
    // Merging views: at most one per kViewIntervalMs while events keep coming.
    asio::steady_timer viewTimer{io};
    // Set while a view is posted or waiting on the timer; further requests join that one.
    bool viewQueued = false;
    bool changeSeen = false;  // an event since the last view
    Clock::time_point lastView{};
    std::atomic<bool> viewsWanted{true};
    std::atomic<int> viewsTaken{0};
};

namespace {

// The surfaces work on the service, so they close before it shuts down. The pointers are borrowed:
// both objects have to outlive this coroutine. Null surfaces mean nothing was served.
Task<void> closeSurfacesThenShutdown(NodeSurfaces* surfaces, StorageService* service) {
    if (surfaces) co_await surfaces->close();
    co_await service->shutdownGracefully();
}

}  // namespace

ServiceBridge::ServiceBridge(std::filesystem::path settingsFile, QObject* parent)
    : NodeLink(parent), _loop(std::make_unique<Loop>()) {
    // Registered so that signals with these argument types can pass through queued connections.
    qRegisterMetaType<vex::gui::NodeView>();
    qRegisterMetaType<vex::StorageUiPhase>();
    _loop->settingsFile = std::move(settingsFile);
}

ServiceBridge::~ServiceBridge() {
    Loop* l = _loop.get();
    // Without a start() there is no thread, and nothing was built that needs stopping.
    if (!l->thread.joinable()) return;
    // Stop the node on its own loop, let the loop run dry, then join. A node
    // that does not stop in time is abandoned with the loop.
    std::promise<void> stopped;
    // The handlers below refer to this stack's promise. They run on the loop thread only, which is
    // joined before the promise goes out of scope.
    auto done = stopped.get_future();
    asio::post(l->io, [l, &stopped] {
        // A waiting view then ends with an error code and is not taken.
        l->viewTimer.cancel();
        // Runs on the loop at the end of the shutdown, failed or not. The service goes before its
        // preferences, the guard is released so that run() can return, and the GUI thread is woken
        // last.
        auto finish = [l, &stopped](std::exception_ptr e) {
            if (e) std::fprintf(stderr, "shutdown failed: %s\n", errorText(e).c_str());
            l->service.reset();
            l->prefs.reset();
            l->work.reset();
            stopped.set_value();
        };
        if (!l->service) return finish(nullptr);
        // Events caused by the shutdown itself must no longer queue signals on an object that is
        // being destroyed.
        if (l->subscription) l->service->unsubscribe(l->subscription);
        asio::co_spawn(l->io, closeSurfacesThenShutdown(l->surfaces.get(), l->service.get()), finish);
    });
    // stop() makes run() return after the handler it is in, leaving the queued ones unrun, so the
    // join does not depend on the shutdown completing.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) l->io.stop();
    l->thread.join();
    // A node abandoned mid-shutdown goes only after its worker jobs have finished.
    OffloadPool::drain(l->io);
    // Already empty after a shutdown in time. After a timeout they are released here, which is
    // possible on this thread because the loop thread has ended.
    l->service.reset();
    l->prefs.reset();
}

// Runs on the loop once the service and preferences exist. The control socket and the web page
// fail independently: an error in either is logged, and open() is still reached with what is left.
void ServiceBridge::_serveSurfaces() {
    Loop* l = _loop.get();
    l->surfaces = std::make_unique<NodeSurfaces>(l->io, *l->service, [this] { return _shutdownForClient(); });
    try {
        l->surfaces->bindControl(_controlPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "control socket off: %s\n", errorText(e).c_str());
    }
    std::optional<WebAddress> web;
    try {
        web = loadWebAddress(*l->prefs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "web page off: %s\n", errorText(e).c_str());
    }
    l->surfaces->open(web, *l->prefs);
}

// A client's "shutdown": the node stops, then the window ends as after "Выход".
Task<void> ServiceBridge::_shutdownForClient() {
    // An exception leaves through this co_await to the caller, so the signal below reports only a
    // shutdown that succeeded.
    co_await _loop->service->shutdownGracefully();
    QMetaObject::invokeMethod(this, [this] { emit shutdownFinished(true, {}); }, Qt::QueuedConnection);
}

// Counts views when they are taken on the loop, so it can be ahead of the viewChanged signals
// delivered so far.
int ServiceBridge::viewsTaken() const { return _loop->viewsTaken.load(); }

void ServiceBridge::start() {
    Loop* l = _loop.get();
    // A second start() is ignored, since the thread stays joinable until the destructor.
    if (l->thread.joinable()) return;
    l->thread = std::thread([l] { l->io.run(); });
    // Construction happens on the loop because its members belong there. It is posted ahead of
    // init() below, and handlers run in posting order, so init finds the service.
    asio::post(l->io, [this, l] {
        l->prefs = l->settingsFile.empty() ? std::make_unique<PreferencesStore>()
                                           : std::make_unique<PreferencesStore>(l->settingsFile);
        l->service = std::make_unique<StorageService>(*l->prefs, l->io.get_executor());
        // Read once per start; every view and pairing payload reuses this list.
        l->addresses = StorageService::localAddresses();
        if (!_controlPath.empty()) _serveSurfaces();
        // Events arrive on the loop after the operation that caused them: each
        // goes up as its signal at once, the view that shows it a little later.
        l->subscription = l->service->subscribe([this, l](const NodeEvent& event) {
            bool blobsOnly = false;
            // The event is only a reference, so each branch copies its payload into a closure that
            // can run later on the GUI thread. Event types not named here end up as stateChanged.
            std::function<void()> emitIt = std::visit(
                [this, &blobsOnly](const auto& e) -> std::function<void()> {
                    using E = std::decay_t<decltype(e)>;
                    namespace ne = node_event;
                    if constexpr (std::is_same_v<E, ne::PairRequestCreated>)
                        return [this, a = qs(e.requestId), b = qs(e.nodeId), c = qs(e.name)] {
                            emit pairRequestCreated(a, b, c);
                        };
                    else if constexpr (std::is_same_v<E, ne::DevicePaired>)
                        return [this, a = qs(e.userUuid), b = qs(e.name)] { emit devicePaired(a, b); };
                    else if constexpr (std::is_same_v<E, ne::DeviceRevoked>)
                        return [this, a = qs(e.userUuid), w = e.wiped] { emit deviceRevoked(a, w); };
                    else if constexpr (std::is_same_v<E, ne::BlobStored>) {
                        blobsOnly = true;
                        return [this, a = qs(e.userUuid), b = qs(e.hash), n = qint64(e.size)] { emit blobStored(a, b, n); };
                    } else if constexpr (std::is_same_v<E, ne::BlobDeleted>) {
                        blobsOnly = true;
                        return [this, a = qs(e.userUuid), b = qs(e.hash)] { emit blobDeleted(a, b); };
                    } else if constexpr (std::is_same_v<E, ne::RelayConnected>)
                        return [this] { emit relayConnectionChanged(true); };
                    else if constexpr (std::is_same_v<E, ne::RelayLost>)
                        return [this] { emit relayConnectionChanged(false); };
                    else if constexpr (std::is_same_v<E, ne::DiscoveryRegistered>)
                        return [this] { emit discoveryChanged(true, {}); };
                    else if constexpr (std::is_same_v<E, ne::DiscoveryFailed>)
                        return [this, a = qs(e.error)] { emit discoveryChanged(false, a); };
                    else if constexpr (std::is_same_v<E, ne::ServerStarted>)
                        return [this, p = e.port] { emit serverStarted(p); };
                    else if constexpr (std::is_same_v<E, ne::ServerStopped>)
                        return [this] { emit serverStopped(); };
                    else if constexpr (std::is_same_v<E, ne::PhaseChanged>)
                        return [this, p = e.phase] { emit phaseChanged(p); };
                    else
                        return [this] { emit stateChanged(); };
                },
                event);
            // Queued before the view is scheduled; Qt delivers queued calls to one object in
            // order, which puts the signal ahead of the view.
            QMetaObject::invokeMethod(this, std::move(emitIt), Qt::QueuedConnection);
            // A hidden window does not need a view for every stored blob.
            if (blobsOnly && !l->viewsWanted) return;
            _scheduleView(true);
        });
    });
    // Has no completion, so a failed init reaches the window as callFailed.
    init();
}

// With the last view at 0 ms, an event at 30 ms sets the timer to 70 ms; events at 40 and 90 ms
// find viewQueued set and share the view at 100 ms. An event at 250 ms gets its view at once.
void ServiceBridge::_scheduleView(bool changed) {
    Loop* l = _loop.get();
    // Remembered even when a view is already queued, so that view also brings serviceChanged.
    l->changeSeen = l->changeSeen || changed;
    if (l->viewQueued) return;
    l->viewQueued = true;
    const auto interval = std::chrono::milliseconds(kViewIntervalMs);
    const auto since = Clock::now() - l->lastView;
    auto take = [this, l] {
        // Cleared before the snapshot, so a snapshot that fails does not block later views.
        l->viewQueued = false;
        _emitView();
    };
    if (since >= interval) {
        // Posted, so that the events queued behind this one are in the same view.
        asio::post(l->io, take);
        return;
    }
    l->viewTimer.expires_after(interval - since);
    l->viewTimer.async_wait([take](const boost::system::error_code& ec) {
        if (!ec) take();
    });
}

// Loop thread only. _run() and _spawn() call it directly, without the interval, so each operation
// gets its own view; it still moves lastView and so delays the next merged one.
void ServiceBridge::_emitView() {
    Loop* l = _loop.get();
    if (!l->service) return;
    NodeView view;
    try {
        view.snapshot = l->service->snapshot();
        view.addresses = l->addresses;
        if (l->surfaces) view.webPage = l->surfaces->webStatus();
        // Without an active code there is nothing to pair with, and both payloads stay empty.
        if (view.snapshot.activePairCode) {
            view.qrPayload = l->service->pairingPayloadJson(l->addresses, true);
            view.manualPayload = l->service->pairingPayloadJson(l->addresses, false);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "snapshot failed: %s\n", errorText(e).c_str());
        return;
    }
    // Reached only with a complete view. After a failed snapshot lastView and changeSeen keep
    // their values, so the next view still reports the change.
    l->lastView = Clock::now();
    ++l->viewsTaken;
    const bool changed = std::exchange(l->changeSeen, false);
    // One queued call emits both signals, so no other queued call can slip in between them.
    QMetaObject::invokeMethod(
        this,
        [this, view = std::move(view), changed] {
            emit viewChanged(view);
            if (changed) emit serviceChanged();
        },
        Qt::QueuedConnection);
}

// The log gets the error's own text, the window the wording of failureText(). On the GUI thread a
// completion with a living context is called, one whose context is gone is dropped in silence, and
// callFailed is emitted only for a failure without a completion.
void ServiceBridge::_finish(const QString& name, const Completion& completion, std::exception_ptr error) {
    if (error) std::fprintf(stderr, "%s failed: %s\n", qPrintable(name), errorText(error).c_str());
    std::optional<QString> text;
    if (error) text = qs(failureText(error));
    QMetaObject::invokeMethod(
        this,
        [this, name, completion, text] {
            if (completion.done) {
                if (completion.context) completion.done(text);
            } else if (text) {
                emit callFailed(name, *text);
            }
        },
        Qt::QueuedConnection);
}

// For calls that finish without suspending: the call, its view and its outcome are handled in one
// turn of the loop, and nothing else touches the service in between.
void ServiceBridge::_run(const QString& name, std::function<void(StorageService&)> call, Completion completion) {
    Loop* l = _loop.get();
    asio::post(l->io, [this, l, name, call = std::move(call), completion = std::move(completion)] {
        if (!l->service) return;
        std::exception_ptr error;
        try {
            call(*l->service);
        } catch (...) {
            // Caught here because an exception leaving a handler would pass through run() and end
            // the process.
            error = std::current_exception();
        }
        // Taken after failures too, and before the outcome, so a completion already finds the
        // current state on screen.
        _emitView();
        _finish(name, completion, error);
    });
}

// Unlike in _run(), the call may suspend, and other posted operations can run before it ends. An
// after callback replaces _finish() altogether: neither the completion nor callFailed is used
// then.
void ServiceBridge::_spawn(const QString& name, AsyncCall call, Completion completion,
                           std::function<void(std::exception_ptr)> after) {
    Loop* l = _loop.get();
    asio::post(l->io, [this, l, name, call = std::move(call), completion = std::move(completion),
                       after = std::move(after)] {
        if (!l->service) return;
        asio::co_spawn(l->io, call(*l->service), [this, name, completion, after](std::exception_ptr e) {
            _emitView();
            if (after) after(e);
            else _finish(name, completion, e);
        });
    });
}

void ServiceBridge::refresh() {
    Loop* l = _loop.get();
    // Passes false: a refresh alone brings viewChanged without serviceChanged, and several close
    // together merge into one view.
    asio::post(l->io, [this] { _scheduleView(false); });
}

void ServiceBridge::setViewsWanted(bool wanted) {
    Loop* l = _loop.get();
    // exchange() returns the previous value, so repeating the same wish costs no extra view.
    if (l->viewsWanted.exchange(wanted) == wanted) return;
    if (wanted) refresh();
}

void ServiceBridge::init(Completion c) {
    _spawn(QStringLiteral("init"), [](StorageService& s) { return s.init(); }, std::move(c));
}

void ServiceBridge::toggleServer(Completion c) {
    _spawn(QStringLiteral("toggleServer"), [](StorageService& s) { return s.toggleServer(); }, std::move(c));
}

void ServiceBridge::completeOnboarding(const QString& folder, bool localOnly, Completion c) {
    // The text is converted now, as the reference may be gone when the loop runs the call. The
    // default port is passed; updatePort() can change it later.
    _spawn(
        QStringLiteral("completeOnboarding"),
        [f = folder.toStdString(), localOnly](StorageService& s) {
            return s.completeOnboarding(f, localOnly, AppSettings::kDefaultPort);
        },
        std::move(c));
}

void ServiceBridge::resetOnboarding(Completion c) {
    _spawn(QStringLiteral("resetOnboarding"), [](StorageService& s) { return s.resetOnboarding(); }, std::move(c));
}

void ServiceBridge::shutdownGracefully() {
    // Reports through the after callback, so a failure arrives as shutdownFinished(false, text)
    // and not as callFailed. The loop itself goes on running until the destructor.
    _spawn(
        QStringLiteral("shutdownGracefully"), [](StorageService& s) { return s.shutdownGracefully(); }, {},
        [this](std::exception_ptr e) {
            const QString text = e ? qs(failureText(e)) : QString();
            if (e) std::fprintf(stderr, "shutdown failed: %s\n", errorText(e).c_str());
            QMetaObject::invokeMethod(
                this, [this, ok = !e, text] { emit shutdownFinished(ok, text); }, Qt::QueuedConnection);
        });
}

void ServiceBridge::issuePairingCode(Completion c) {
    _run(
        QStringLiteral("issuePairingCode"),
        [this](StorageService& s) {
            // If this throws, neither the early view nor the signal is sent and the failure goes
            // to the completion. On success _run() sends a second view afterwards.
            s.issuePairingCode();
            _emitView();  // the view with the new code arrives before the signal to open the dialog
            QMetaObject::invokeMethod(this, [this] { emit pairingCodeIssued(); }, Qt::QueuedConnection);
        },
        std::move(c));
}

void ServiceBridge::clearExpiredPairCode() {
    _run(QStringLiteral("clearExpiredPairCode"), [](StorageService& s) { s.clearExpiredPairCode(); }, {});
}

void ServiceBridge::clearPairingAfterOnboarding() {
    _run(QStringLiteral("clearPairingAfterOnboarding"), [](StorageService& s) { s.clearShowPairingAfterOnboarding(); },
         {});
}

void ServiceBridge::approvePairRequest(const QString& requestId, Completion c) {
    _run(
        QStringLiteral("approvePairRequest"),
        [id = requestId.toStdString()](StorageService& s) { s.approvePairRequest(id); }, std::move(c));
}

void ServiceBridge::denyPairRequest(const QString& requestId, Completion c) {
    _run(
        QStringLiteral("denyPairRequest"), [id = requestId.toStdString()](StorageService& s) { s.denyPairRequest(id); },
        std::move(c));
}

void ServiceBridge::revokePeer(const QString& userUuid, bool wipe, Completion c) {
    _spawn(
        QStringLiteral("revokePeer"),
        [id = userUuid.toStdString(), wipe](StorageService& s) { return s.revokePeer(id, wipe); }, std::move(c));
}

void ServiceBridge::requestDefaultStoragePath() {
    Loop* l = _loop.get();
    // Needs no service, because the path comes from a static function. A failure is reported under
    // the name "defaultStoragePath".
    asio::post(l->io, [this] {
        std::string path;
        try {
            path = StorageService::defaultStoragePath();
        } catch (...) {
            _finish(QStringLiteral("defaultStoragePath"), {}, std::current_exception());
            return;
        }
        QMetaObject::invokeMethod(
            this, [this, p = qs(path)] { emit defaultStoragePathReady(p); }, Qt::QueuedConnection);
    });
}

// Results go to the link's (GUI) thread first; the context is looked at only there.
void ServiceBridge::listAudit(QObject* context, std::function<void(std::vector<AuditEntry>)> done) {
    Loop* l = _loop.get();
    // The QPointer is made on the calling thread and turns null when the context is destroyed,
    // which drops the result.
    asio::post(l->io, [this, l, target = QPointer<QObject>(context), done = std::move(done)] {
        if (!l->service) return;
        try {
            // The capture runs the query here on the loop, inside the try block; only its finished
            // result travels. The lambda is mutable so that the list can be moved into done. No
            // view follows, as nothing changed.
            QMetaObject::invokeMethod(
                this, [target, done, v = l->service->listAudit()]() mutable { if (target) done(std::move(v)); },
                Qt::QueuedConnection);
        } catch (...) {
            _finish(QStringLiteral("listAudit"), {}, std::current_exception());
        }
    });
}

void ServiceBridge::listStoredBlobs(QObject* context, std::function<void(std::vector<StoredBlobMetadata>)> done) {
    Loop* l = _loop.get();
    asio::post(l->io, [this, l, target = QPointer<QObject>(context), done = std::move(done)] {
        if (!l->service) return;
        try {
            // As in listAudit(), the query runs while the capture is built, so its exceptions land
            // in the catch below.
            QMetaObject::invokeMethod(
                this,
                [target, done, v = l->service->listStoredBlobs()]() mutable { if (target) done(std::move(v)); },
                Qt::QueuedConnection);
        } catch (...) {
            _finish(QStringLiteral("listStoredBlobs"), {}, std::current_exception());
        }
    });
}

void ServiceBridge::updatePort(int port, Completion c) {
    _spawn(QStringLiteral("updatePort"), [port](StorageService& s) { return s.updatePort(port); }, std::move(c));
}

void ServiceBridge::updateStoragePath(const QString& folder, Completion c) {
    _spawn(
        QStringLiteral("updateStoragePath"),
        [f = folder.toStdString()](StorageService& s) { return s.updateStoragePath(f); }, std::move(c));
}

void ServiceBridge::setLocalOnly(bool value, Completion c) {
    _spawn(QStringLiteral("setLocalOnly"), [value](StorageService& s) { return s.setLocalOnly(value); }, std::move(c));
}

void ServiceBridge::setPairingPin(const QString& pin, Completion c) {
    _spawn(
        QStringLiteral("setPairingPin"), [p = pin.toStdString()](StorageService& s) { return s.setPairingPin(p); },
        std::move(c));
}

void ServiceBridge::disablePairingPin(Completion c) {
    _spawn(QStringLiteral("disablePairingPin"), [](StorageService& s) { return s.disablePairingPin(); }, std::move(c));
}

void ServiceBridge::setOpenPairing(bool value, Completion c) {
    _spawn(QStringLiteral("setOpenPairing"), [value](StorageService& s) { return s.setOpenPairing(value); },
           std::move(c));
}

void ServiceBridge::setMinimizeToTray(bool value, Completion c) {
    _spawn(QStringLiteral("setMinimizeToTray"), [value](StorageService& s) { return s.setMinimizeToTray(value); },
           std::move(c));
}

void ServiceBridge::checkBlobStore(const BlobBackendSettings& settings, const QString& secretKey, Completion c) {
    // Settings and secret are copied into the closure, since the caller's references may be gone
    // before the loop gets to them.
    _spawn(
        QStringLiteral("checkBlobStore"),
        [settings, secret = secretKey.toStdString()](StorageService& s) { return s.checkBlobStore(settings, secret); },
        std::move(c));
}

void ServiceBridge::saveBlobStore(const BlobBackendSettings& settings, const QString& secretKey, Completion c) {
    _spawn(
        QStringLiteral("saveBlobStore"),
        [settings, secret = secretKey.toStdString()](StorageService& s) { return s.saveBlobStore(settings, secret); },
        std::move(c));
}

void ServiceBridge::exportKeys(const QString& file, const QString& passphrase, Completion c) {
    _spawn(
        QStringLiteral("exportKeys"),
        [file = file.toStdString(), passphrase = passphrase.toStdString()](StorageService& s) {
            return s.exportKeys(file, passphrase);
        },
        std::move(c));
}

void ServiceBridge::importKeys(const QString& file, const QString& passphrase, Completion c) {
    _spawn(
        QStringLiteral("importKeys"),
        [file = file.toStdString(), passphrase = passphrase.toStdString()](StorageService& s) {
            return s.importKeys(file, passphrase);
        },
        std::move(c));
}

namespace {

// A free coroutine, so that its parameters are kept in the coroutine frame: the shared pointer
// keeps the string alive across the suspension. If recovery throws, the string stays empty.
Task<void> recoverInto(StorageService& service, std::shared_ptr<std::string> report) {
    *report = co_await service.recoverFolder();
}

}  // namespace

void ServiceBridge::recoverFolder(std::function<void(const QString&)> reported, Completion c) {
    // Shared by the coroutine that fills it and the completion that reads it, whichever lives
    // longer.
    auto report = std::make_shared<std::string>();
    // The report is written on the loop before the completion is queued to this thread.
    Completion withReport{c.context, [done = std::move(c.done), reported = std::move(reported),
                                      report](const std::optional<QString>& error) {
                              // On success the report is handed over first and done follows; on
                              // failure only done is called. With the context gone, _finish()
                              // calls neither.
                              if (!error && reported) reported(QString::fromStdString(*report));
                              if (done) done(error);
                          }};
    _spawn(
        QStringLiteral("recoverFolder"), [report](StorageService& s) { return recoverInto(s, report); },
        std::move(withReport));
}

}  // namespace vex::gui
