/*
 * Connects the window to a node that runs in another process, over that node's control socket.
 * Starting tries the candidate sockets in order; the one that accepts "watch" keeps that
 * connection as its event stream, and a second connection, opened on demand, carries the commands.
 * Events and finished commands both lead to fetching the node's whole view, which is cached and
 * passed on by signal, at a limited rate for events. One state value decides what may happen:
 * commands are answered with a failure unless attached, and losing the event stream starts a timer
 * that probes again. Operations that belong to the node's own computer or to its launch are
 * refused here.
 */
#include "socket_link.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFileInfo>
#include <QSettings>
#include <QThread>
#include <cstdio>

#include <boost/json.hpp>

#include "control/answer_fields.h"
#include "control/control_access.h"
#include "control/snapshot_json.h"
#include "control/web_page_control.h"
#include "control_channel.h"
#include "services/blob_store_choice.h"
#include "services/storage_service.h"
#include "util/display_text.h"
#include "util/errors.h"

namespace vex::gui {
namespace json = boost::json;

namespace {

// The group whose members the node serves: the socket's own, or its folder's
// when the folder keeps this user from even looking at the socket.
std::string accessGroupOf(const QString& path) {
    // The folder is looked at only when the socket's own stat fails, so st holds whichever
    // succeeded. When both fail, a fixed group name is the answer.
    struct stat st {};
    const QByteArray file = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::stat(file.constData(), &st) != 0 && ::stat(folder.constData(), &st) != 0) return "vex-storage";
    const group* g = ::getgrgid(st.st_gid);
    // A group id without a name, or root's group 0, also gives the fixed name. The name is copied
    // at once because getgrgid returns a shared static buffer.
    return g && st.st_gid != 0 ? std::string(g->gr_name) : std::string("vex-storage");
}

// An empty file name selects the user's normal settings location; any other is read as an INI
// file. Each call opens a fresh object, owned by the caller.
std::unique_ptr<QSettings> windowPrefs(const QString& file) {
    if (file.isEmpty()) return std::make_unique<QSettings>(QStringLiteral("vex-storage"), QStringLiteral("desktop"));
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

// Whether this user may use a socket that closed on us without a word: a
// node that refuses a peer closes at once, and only a socket of another user
// can refuse us.
bool mayUse(const QString& path) {
    struct stat st {};
    // A socket that cannot be examined gives no sign of a refusal, so the probe goes on to the
    // next path instead of reporting denied access.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return true;
    // The effective group is tested apart because getgroups need not include it. Example: for a
    // socket of uid 990 and gid 985, a user 1000 passes only with 985 as the effective or a
    // supplementary group.
    if (st.st_uid == ::geteuid() || ::geteuid() == 0 || st.st_gid == ::getegid()) return true;
    gid_t groups[256];
    const int n = ::getgroups(256, groups);
    // When getgroups fails, n is -1, the loop is skipped and the answer is no.
    for (int i = 0; i < n; ++i)
        if (groups[i] == st.st_gid) return true;
    return false;
}

// The common beginning of the refusals below; each adds its own reason after it.
QString notHere() { return SocketLink::tr("узел работает отдельно от этого окна"); }

}  // namespace

SocketLink::SocketLink(QStringList paths, QString windowSettingsFile, QObject* parent)
    : NodeLink(parent), _paths(std::move(paths)), _windowSettingsFile(std::move(windowSettingsFile)) {
    // Registration lets these two types travel through queued signals and QVariant.
    qRegisterMetaType<vex::gui::NodeView>();
    qRegisterMetaType<vex::StorageUiPhase>();
    // This timer repeats until _attached stops it. Ticks count only in the stopped state, so a
    // probe that outlasts one interval is not started a second time.
    _retry.setInterval(kRetryMs);
    connect(&_retry, &QTimer::timeout, this, [this] {
        if (_state == State::stopped) _probe(0);
    });
    // Single shot, so that one pending timeout stands for all the changes that arrive before it.
    _viewTimer.setSingleShot(true);
    connect(&_viewTimer, &QTimer::timeout, this, [this] { _fetchView(); });
    _view.reach = NodeReach::attached;
    _minimizeToTray = windowPrefs(_windowSettingsFile)->value(QStringLiteral("minimize_to_tray"), true).toBool();
}

// From here on a late probe answer or a closed event stream finds neither probing nor attached,
// and does nothing.
SocketLink::~SocketLink() { _state = State::closing; }

void SocketLink::start() {
    // A second start has no effect. After noNodeFound the state is idle again, so the caller may
    // start anew.
    if (_state != State::idle) return;
    _probe(0);
}

// Tries one path and calls itself with the next index on failure. With two paths and no node at
// the first, _probe(0) leads to _probe(1); if that fails too, _probe(2) is past the end and
// settles the outcome.
void SocketLink::_probe(int index) {
    if (_state == State::closing) return;
    if (index >= _paths.size()) {
        // Running out of paths means "no node" only before the first attachment. Later it means
        // that the known node is still down, so the window keeps waiting.
        if (_everAttached) {
            _state = State::stopped;  // the retry timer goes on
            return;
        }
        _state = State::idle;
        emit noNodeFound();
        return;
    }
    const QString path = _paths[index];
    try {
        checkFallbackFolder(path.toStdString());
    } catch (const StateError&) {
        // A socket in a folder that others control could be anyone's node.
        std::fprintf(stderr, "control socket %s skipped: its folder is not private\n", path.toLocal8Bit().constData());
        _probe(index + 1);
        return;
    }
    _state = State::probing;
    auto* watch = new ControlChannel(this);
    // The call is made before connectTo, so a failed connection is reported through this same
    // callback. An answer that comes after the state has moved on, for example by
    // shutdownGracefully, only releases the channel.
    watch->call("watch", {}, [this, watch, index, path](const ControlAnswer& answer) {
        if (_state != State::probing) {
            watch->deleteLater();
            return;
        }
        // On success the channel is not released: it goes to _attached and stays open as the event
        // stream.
        if (answer.ok) return _attached(index, watch);
        // The deletion is deferred because this runs in the channel's own callback and the channel
        // is still questioned just below.
        watch->deleteLater();
        // A socket this user may not open, or one whose node hung up at once on a stranger.
        if (watch->connectError() == QLocalSocket::SocketAccessError || (!watch->answered() && !mayUse(path)))
            return _denied(path);
        _probe(index + 1);  // no socket there, or one nobody holds
    });
    watch->connectTo(path);
}

// Makes the probed channel the event stream and remembers its path, which _commands uses for the
// command connection.
void SocketLink::_attached(int index, ControlChannel* watch) {
    _state = State::attached;
    _everAttached = true;
    _attachedPath = _paths[index];
    _retry.stop();
    _watch = watch;
    connect(watch, &ControlChannel::eventReceived, this, &SocketLink::_onEvent);
    connect(watch, &ControlChannel::closed, this, [this] { _lost(); });
    std::fprintf(stderr, "attached to the node at %s\n", qPrintable(_attachedPath));
    _changeSeen = true;  // lists shown before (another node, or before a restart) are stale
    // Asked for directly, without the interval of _scheduleView, so the window fills as soon as it
    // is attached.
    _fetchView();
}

// Ends the search at the first socket that refuses this user; later paths are not tried. Retry
// ticks do nothing in this state, so only init probes again.
void SocketLink::_denied(const QString& path) {
    std::fprintf(stderr, "control: %s refuses this user\n", qPrintable(path));
    _state = State::denied;
    // Starting from an empty view keeps data of an earlier node from being shown beside the
    // refusal.
    _view = NodeView{};
    _view.reach = NodeReach::denied;
    _view.accessGroup = accessGroupOf(path);
    _emitView();
}

void SocketLink::_lost() {
    // Only an attached link can be lost. A closing one has already changed its state, so its own
    // disconnect starts no retry.
    if (_state != State::attached) return;
    std::fprintf(stderr, "control: the node's event stream ended; waiting for a node to come back\n");
    // The state changes before the command channel is closed: a call made meanwhile is then
    // refused by _call instead of opening another channel.
    _state = State::stopped;
    if (_watch) _watch->deleteLater();
    _watch = nullptr;
    if (_commandChannel) {
        _commandChannel->close(tr("узел остановлен"));
        _commandChannel->deleteLater();
        _commandChannel = nullptr;
    }
    _viewTimer.stop();
    // Only the reach changes, so the window keeps the last known data while it waits.
    _view.reach = NodeReach::stopped;
    _emitView();
    _retry.start();
}

// Turns one event into the matching signal, then asks for a view. An unknown kind becomes the
// general stateChanged, so a node with more event kinds still updates the window.
void SocketLink::_onEvent(const json::object& object) {
    bool blobsOnly = false;
    try {
        const AnswerFields e(object, "event");
        const std::string kind = e.text("event");
        const auto q = [&e](const char* key) { return QString::fromStdString(e.text(key)); };
        if (kind == "pair_request_created")
            emit pairRequestCreated(q("request_id"), q("node_id"), q("name"));
        else if (kind == "device_paired")
            emit devicePaired(q("user_id"), q("name"));
        else if (kind == "device_revoked")
            emit deviceRevoked(q("user_id"), e.flag("wiped"));
        else if (kind == "blob_stored") {
            // Set before the fields are read, so a blob event with unreadable fields still counts
            // as one and costs a hidden window no view.
            blobsOnly = true;
            emit blobStored(q("user_id"), q("hash"), e.integer("size"));
        } else if (kind == "blob_deleted") {
            blobsOnly = true;
            emit blobDeleted(q("user_id"), q("hash"));
        } else if (kind == "relay_connected" || kind == "relay_lost")
            emit relayConnectionChanged(kind == "relay_connected");
        else if (kind == "discovery_registered")
            emit discoveryChanged(true, {});
        else if (kind == "discovery_failed")
            emit discoveryChanged(false, q("error"));
        else if (kind == "server_started")
            emit serverStarted(int(e.integer("port")));
        else if (kind == "server_stopped")
            emit serverStopped();
        else if (kind == "phase_changed")
            emit phaseChanged(phaseFromName(e.text("phase")));
        else
            emit stateChanged();
    } catch (const FormatError& error) {
        // An event of another shape still means the node changed: the next view shows how.
        std::fprintf(stderr, "control: %s\n", errorText(error).c_str());
    }
    // A hidden window does not need a view for every stored blob.
    if (blobsOnly && !_viewsWanted) return;
    // Marked as a change, so serviceChanged follows the next view and lists can be reloaded.
    _scheduleView(true);
}

ControlChannel& SocketLink::_commands() {
    // The node closes a command connection left idle; the next command opens another.
    if (_commandChannel && _commandChannel->isClosed()) {
        // Deferred deletion keeps the old channel valid until control returns to the event loop,
        // even when this call came from one of its callbacks.
        _commandChannel->deleteLater();
        _commandChannel = nullptr;
    }
    if (!_commandChannel) {
        _commandChannel = new ControlChannel(this);
        _commandChannel->connectTo(_attachedPath);
    }
    return *_commandChannel;
}

// Outside the attached state, done runs before this function returns, so callers must be ready for
// an immediate answer. Every state but denied gets the "stopped" text, probing included.
void SocketLink::_call(const std::string& command, const Args& args, std::function<void(const ControlAnswer&)> done) {
    if (_state != State::attached) {
        done(ControlAnswer{false, nullptr,
                           _state == State::denied ? tr("нет доступа к узлу")
                                                   : tr("узел остановлен")});
        return;
    }
    _commands().call(command, args, std::move(done));
}

// Sends the command and right after it a request for the view, then reports the end once the view
// is in. A completion for "stop" therefore runs when the window has already been given the new
// view. This relies on the command's answer arriving before the view's.
void SocketLink::_operate(const QString& name, const std::string& command, const Args& args, Completion completion,
                          std::function<void()> after) {
    // Shared by two callbacks that run at different times: the first stores the failure, the
    // second reads it.
    auto error = std::make_shared<std::optional<QString>>();
    _call(command, args, [error](const ControlAnswer& a) {
        if (!a.ok) *error = a.message;
    });
    _fetchView([this, name, completion = std::move(completion), after = std::move(after), error] {
        // The extra step runs only on success, and before the completion.
        if (!*error && after) after();
        _finish(name, completion, *error);
    });
}

// A completion takes the error for itself; callFailed is for calls without one. If the
// completion's context is null, the result is dropped and a failure is only logged.
void SocketLink::_finish(const QString& name, const Completion& completion, const std::optional<QString>& error) {
    if (error) std::fprintf(stderr, "%s failed: %s\n", qPrintable(name), qPrintable(*error));
    if (completion.done) {
        if (completion.context) completion.done(error);
    } else if (error) {
        emit callFailed(name, *error);
    }
}

void SocketLink::_refuse(const QString& name, const Completion& completion, const QString& reason) {
    // Deferred to the event loop, so a completion never runs inside the call that was refused.
    QTimer::singleShot(0, this, [this, name, completion, reason] { _finish(name, completion, reason); });
}

void SocketLink::_scheduleView(bool changed) {
    // Recorded before the early return, so a change that arrives while a view is already pending
    // is not lost.
    _changeSeen = _changeSeen || changed;
    if (_viewTimer.isActive() || _state != State::attached) return;
    // With no view yet, the wait is zero. Were the interval 1000 ms, a view sent 300 ms ago would
    // mean waiting 700, and one sent 1500 ms ago none.
    const qint64 since = _lastViewMs < 0 ? kViewIntervalMs : QDateTime::currentMSecsSinceEpoch() - _lastViewMs;
    // Even at once through the timer: the events read with this one go into the same view.
    _viewTimer.start(int(std::max<qint64>(0, kViewIntervalMs - since)));
}

void SocketLink::_fetchView(std::function<void()> then) {
    _call("view", {}, [this, then = std::move(then)](const ControlAnswer& a) {
        if (a.ok) {
            try {
                const AnswerFields view = AnswerFields::of(a.result, "view");
                _view.snapshot = snapshotFromJson(view.object("snapshot"));
                // The QR after a setup is shown by the window that ran the setup, never by one attached later.
                _view.snapshot.showPairingAfterOnboarding = false;
                _view.addresses = view.texts("lan_addresses");
                _view.qrPayload = view.optionalText("payload");
                _view.manualPayload = view.optionalText("manual_payload");
                _view.webPage = webPageStatusFromJson(view.object("web"));
                _view.reach = NodeReach::attached;
                _view.accessGroup.clear();
                _view.snapshot.settings.minimizeToTray = _minimizeToTray;  // the window keeps this one itself
                _emitView();
            } catch (const std::exception& e) {
                // A view that cannot be read is logged and not sent out; the link stays attached.
                std::fprintf(stderr, "control: the node's view was not understood: %s\n", errorText(e).c_str());
            }
        }
    // Runs after a failed or unreadable view too, since _operate reports its result from here.
    if (then) then();
    });
}

void SocketLink::_emitView() {
    // Every view sent counts for the interval, including those that report a stopped or refusing
    // node.
    _lastViewMs = QDateTime::currentMSecsSinceEpoch();
    emit viewChanged(_view);
    // The flag is cleared even when not attached; _attached sets it again, so lists are reloaded
    // once a node is back.
    if (std::exchange(_changeSeen, false) && _view.reach == NodeReach::attached) emit serviceChanged();
}

void SocketLink::refresh() {
    // A view on request is no sign of a change, so it does not by itself lead to serviceChanged.
    if (_state == State::attached) _scheduleView(false);
}

void SocketLink::setViewsWanted(bool wanted) {
    // Only the turn from unwanted to wanted asks for a view, to catch up on blob events skipped
    // while hidden.
    if (std::exchange(_viewsWanted, wanted) == wanted) return;
    if (wanted) refresh();
}

void SocketLink::init(Completion completion) {
    // This is the way out of the denied state, for instance after the user joined the access
    // group. From stopped it probes without waiting for the timer.
    if (_state == State::denied || _state == State::stopped) _probe(0);
    else refresh();
    // Reports success without waiting for the probe; its outcome shows in the next view or in
    // noNodeFound.
    QTimer::singleShot(0, this, [this, completion] { _finish(QStringLiteral("init"), completion, std::nullopt); });
}

void SocketLink::toggleServer(Completion c) {
    // The direction comes from the last view received: a server shown as running gets "stop",
    // otherwise "start".
    _operate(QStringLiteral("toggleServer"), _view.snapshot.serverRunning ? "stop" : "start", {}, std::move(c));
}

void SocketLink::completeOnboarding(const QString&, bool, Completion c) {
    _refuse(QStringLiteral("completeOnboarding"), c, notHere() + tr(": его настраивают при запуске"));
}

void SocketLink::resetOnboarding(Completion c) {
    _refuse(QStringLiteral("resetOnboarding"), c,
            notHere() + tr(": настройку начинают заново, когда он остановлен"));
}

void SocketLink::updateStoragePath(const QString&, Completion c) {
    _refuse(QStringLiteral("updateStoragePath"), c,
            notHere() + tr(": папку меняют при его запуске (vex-storage-node --root ПАПКА)"));
}

void SocketLink::shutdownGracefully() {
    // The node outlives the window: only the connections go.
    _state = State::closing;
    _retry.stop();
    _viewTimer.stop();
    // The state is already closing here, so the closed signal that leads to _lost has no effect.
    if (_watch) _watch->close(tr("окно закрыто"));
    if (_commandChannel) _commandChannel->close(tr("окно закрыто"));
    QTimer::singleShot(0, this, [this] { emit shutdownFinished(true, {}); });
}

void SocketLink::issuePairingCode(Completion c) {
    // The signal comes after the view was fetched, so listeners have normally been sent the new
    // code by then.
    _operate(QStringLiteral("issuePairingCode"), "pair", {}, std::move(c), [this] { emit pairingCodeIssued(); });
}

void SocketLink::clearExpiredPairCode() {
    // There is no completion, so a failure shows up as callFailed.
    _operate(QStringLiteral("clearExpiredPairCode"), "forget-expired-code", {}, {});
}

void SocketLink::clearPairingAfterOnboarding() {}  // the node was set up elsewhere: nothing to show after it

void SocketLink::approvePairRequest(const QString& requestId, Completion c) {
    _operate(QStringLiteral("approvePairRequest"), "approve", {requestId.toStdString()}, std::move(c));
}

void SocketLink::denyPairRequest(const QString& requestId, Completion c) {
    _operate(QStringLiteral("denyPairRequest"), "deny", {requestId.toStdString()}, std::move(c));
}

void SocketLink::revokePeer(const QString& userUuid, bool wipe, Completion c) {
    Args args{userUuid.toStdString()};
    // The word is added only on request: "revoke ID wipe" against plain "revoke ID".
    if (wipe) args.emplace_back("wipe");
    _operate(QStringLiteral("revokePeer"), "revoke", args, std::move(c));
}

void SocketLink::listAudit(QObject* context, std::function<void(std::vector<AuditEntry>)> done) {
    // The guarded pointer turns null when the requester is destroyed, and the answer is then
    // dropped. On failure done is not called at all; the error goes out as callFailed.
    _call("audit", {}, [this, target = QPointer<QObject>(context), done = std::move(done)](const ControlAnswer& a) {
        if (!a.ok) return _finish(QStringLiteral("listAudit"), {}, a.message);
        std::vector<AuditEntry> entries;
        try {
            entries = AnswerFields::of(a.result, "audit").list<AuditEntry>("entries", auditEntryFromJson);
        } catch (const FormatError& e) {
            return _finish(QStringLiteral("listAudit"), {}, QString::fromStdString(failureText(e)));
        }
        if (target) done(std::move(entries));
    });
}

void SocketLink::listStoredBlobs(QObject* context, std::function<void(std::vector<StoredBlobMetadata>)> done) {
    // Works as listAudit does: the list is delivered whole to a living context, or the failure
    // goes to callFailed.
    _call("blobs", {}, [this, target = QPointer<QObject>(context), done = std::move(done)](const ControlAnswer& a) {
        if (!a.ok) return _finish(QStringLiteral("listStoredBlobs"), {}, a.message);
        std::vector<StoredBlobMetadata> blobs;
        try {
            blobs = AnswerFields::of(a.result, "blobs").list<StoredBlobMetadata>("blobs", storedBlobFromJson);
        } catch (const FormatError& e) {
            return _finish(QStringLiteral("listStoredBlobs"), {}, QString::fromStdString(failureText(e)));
        }
        if (target) done(std::move(blobs));
    });
}

void SocketLink::requestDefaultStoragePath() {
    // Worked out in this process without asking the node, so it also works when none is attached.
    // Queued, so the signal comes after this call returns.
    QTimer::singleShot(0, this, [this] {
        try {
            emit defaultStoragePathReady(QString::fromStdString(StorageService::defaultStoragePath()));
        } catch (const std::exception& e) {
            _finish(QStringLiteral("defaultStoragePath"), {}, QString::fromStdString(errorText(e)));
        }
    });
}

// The check runs from this process and not on the node, which is why the key must be typed in. It
// runs on a thread of its own to keep the window responsive.
void SocketLink::checkBlobStore(const BlobBackendSettings& settings, const QString& secretKey, Completion c) {
    if (secretKey.isEmpty())
        return _refuse(QStringLiteral("checkBlobStore"), c,
                       tr("введите секретный ключ: ключ узла этому окну недоступен"));
    // The worker writes this and the GUI thread reads it only after finished, so no lock is
    // needed.
    auto error = std::make_shared<std::optional<QString>>();
    QThread* worker = QThread::create([settings, secret = secretKey.toStdString(), error] {
        try {
            checkBlobStoreNow(settings, secret);
        } catch (const std::exception& e) {
            *error = QString::fromStdString(failureText(e));
        }
    });
    // Not owned by the link: a check still running when the window goes finishes on its own.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // With the link as receiver, the result is delivered on its thread, and not at all once the
    // link is gone.
    connect(worker, &QThread::finished, this, [this, c, error] { _finish(QStringLiteral("checkBlobStore"), c, *error); });
    worker->start();
}

void SocketLink::saveBlobStore(const BlobBackendSettings&, const QString&, Completion c) {
    _refuse(QStringLiteral("saveBlobStore"), c,
            notHere() + tr(": место хранения блобов выбирают при его запуске (vex-storage-node "
                           "--blob-store local или s3://КОРЗИНА)"));
}

void SocketLink::exportKeys(const QString&, const QString&, Completion c) {
    _refuse(QStringLiteral("exportKeys"), c,
            notHere() + tr(": ключи сохраняют на его компьютере (vex-storage-node export-keys ФАЙЛ)"));
}

void SocketLink::importKeys(const QString&, const QString&, Completion c) {
    _refuse(QStringLiteral("importKeys"), c,
            notHere() + tr(": ключи возвращают на его компьютере (vex-storage-node import-keys ФАЙЛ)"));
}

void SocketLink::recoverFolder(std::function<void(const QString&)>, Completion c) {
    _refuse(QStringLiteral("recoverFolder"), c,
            notHere() + tr(": папку восстанавливают на его компьютере (vex-storage-node recover)"));
}

void SocketLink::updatePort(int port, Completion c) {
    // The number travels as decimal text, 8080 as "8080", and its range is not checked here.
    _operate(QStringLiteral("updatePort"), "port", {std::to_string(port)}, std::move(c));
}

void SocketLink::setLocalOnly(bool value, Completion c) {
    _operate(QStringLiteral("setLocalOnly"), "local-only", {value ? "on" : "off"}, std::move(c));
}

void SocketLink::setPairingPin(const QString& pin, Completion c) {
    _operate(QStringLiteral("setPairingPin"), "pin", {pin.toStdString()}, std::move(c));
}

void SocketLink::disablePairingPin(Completion c) {
    // The same command as in setPairingPin, with the word "off" in the place of the PIN.
    _operate(QStringLiteral("disablePairingPin"), "pin", {"off"}, std::move(c));
}

void SocketLink::setOpenPairing(bool value, Completion c) {
    _operate(QStringLiteral("setOpenPairing"), "open-pairing", {value ? "on" : "off"}, std::move(c));
}

// Stored by the window itself, so it needs no node. The separate member keeps the value because
// every fetched view replaces the snapshot's settings.
void SocketLink::setMinimizeToTray(bool value, Completion c) {
    auto prefs = windowPrefs(_windowSettingsFile);
    prefs->setValue(QStringLiteral("minimize_to_tray"), value);
    // Writes the file now, so that the status read next tells whether saving worked.
    prefs->sync();
    std::optional<QString> error;
    if (prefs->status() != QSettings::NoError) error = tr("не удалось сохранить настройки окна");
    else _view.snapshot.settings.minimizeToTray = _minimizeToTray = value;
    QTimer::singleShot(0, this, [this, c, error] {
        // On success the view goes out before the completion, in the same order as for the node's
        // operations.
        if (!error) _emitView();
        _finish(QStringLiteral("setMinimizeToTray"), c, error);
    });
}

}  // namespace vex::gui
