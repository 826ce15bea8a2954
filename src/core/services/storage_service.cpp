/*
 * Runs one storage node on behalf of the user interface and keeps the settings, the phase and the
 * last error that the screens show. Operations that need a different node save the settings first
 * and then go through _bootstrapAndStart, which shuts the old node down before it builds the next
 * from _settings. Smaller changes are applied to the running node. Subscribers hear of changes
 * through the event hub and then take a snapshot. The methods share their state without locks, and
 * coroutines can interleave at a co_await, so state is brought up to date before or after such a
 * point with care.
 */
#include "services/storage_service.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "net/relay_env_config.h"
#include "node/folder_recovery.h"
#include "node/storage_app.h"
#include "node/storage_config.h"
#include "pairing/pairing_payload.h"
#include "services/blob_store_choice.h"
#include "services/preferences_store.h"
#include "storage/blob_store.h"
#include "transport/listen_socket.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/display_text.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/interface_addresses.h"
#include "util/user_folders.h"

namespace vex {

namespace fs = std::filesystem;

StorageService::StorageService(PreferencesStore& prefs, asio::any_io_executor loop)
    : _prefs(prefs), _events(std::move(loop)) {}

// A node still present is destroyed with the service: its database closes
// without being encrypted (call shutdownGracefully first).
StorageService::~StorageService() = default;

int StorageService::subscribe(EventListener listener) { return _events.subscribe(std::move(listener)); }

void StorageService::unsubscribe(int id) { _events.unsubscribe(id); }

// One call announces whatever changed: a phase differing from the last one posted goes out as
// PhaseChanged, anything else as StateChanged. Operations can thus set _phase and leave the choice
// of event to this function.
void StorageService::_notify() {
    if (_phase != _postedPhase) return _notifyPhase();
    _events.post(node_event::StateChanged{});
}

void StorageService::_notifyPhase() {
    _postedPhase = _phase;
    _events.post(node_event::PhaseChanged{_phase});
}

// Inside a coroutine the executor is that of the loop running it, so the hub gets its loop with
// the first operation if the constructor was given none.
Task<void> StorageService::_adoptLoop() { _events.adoptLoop(co_await asio::this_coro::executor); }

// Turns an exception into the error phase. Besides the text it keeps the port or the key problem
// when the type carries one, and resets the other, so details of an earlier failure do not linger.
void StorageService::_fail(const std::exception& e) {
    auto* port = dynamic_cast<const PortUnavailableError*>(&e);
    std::cerr << "storage node failed: " << errorText(e) << (port ? " (" + port->reason + ")" : std::string())
              << std::endl;
    _phase = StorageUiPhase::error;
    _errorMessage = failureWords(e);
    _errorPort = port ? std::optional<int>(port->port) : std::nullopt;
    auto* keys = dynamic_cast<const KeyStateError*>(&e);
    _errorKeyProblem = keys ? std::optional<KeyProblem>(keys->problem) : std::nullopt;
    // Posted directly, not through _notify: if the phase was error already, a second failure must
    // still go out as PhaseChanged.
    _notifyPhase();
}

void StorageService::_clearError() {
    _errorMessage.reset();
    _errorPort.reset();
    _errorKeyProblem.reset();
}

Task<void> StorageService::_startNode() {
    try {
        co_await _app->start(!_settings.localOnly);
    } catch (const boost::system::system_error& e) {
        // Only the server's listener throws a system error here.
        throw PortUnavailableError(_app->port(), e.code().value(), e.code().message());
    }
    // Reached after start has returned; if it throws, the flag keeps its value and the node object
    // stays, so a later call can start it again.
    _serverRunning = true;
}

void StorageService::_probePort(int port) {
    // Bound the way the server binds (both stacks), then let go at once.
    asio::io_context io;
    // The acceptor closes when this function returns, which frees the port for the node. Another
    // program can take it in between; updatePort deals with that case.
    asio::ip::tcp::acceptor probe(io);
    try {
        openListener(probe, "0.0.0.0", static_cast<std::uint16_t>(port));
    } catch (const boost::system::system_error& e) {
        throw PortUnavailableError(port, e.code().value(), e.code().message());
    }
}

void StorageService::_reloadSettings() { _settings = loadSettings(_prefs); }

void StorageService::_saveSettings(const AppSettings& next) {
    // The file comes first: if the write throws, _settings still matches what is stored.
    saveSettings(_prefs, next);
    _settings = next;
}

void StorageService::_applyPairingPolicy() {
    // Nothing is lost without a node, since _bootstrapAndStart applies the policy to the next one.
    if (!_app) return;
    PairingPolicy policy;
    policy.pinEnabled = _settings.pinEnabled;
    policy.pinHash = _settings.pinHash;
    policy.pinSalt = _settings.pinSalt;
    policy.openPairing = _settings.openPairing;
    _app->applyPairingPolicy(policy);
}

std::optional<std::string> StorageService::_knownRoot() const {
    // The root of the present node wins over the stored one. An empty stored path counts as none.
    if (_app) return _app->config.root;
    if (_settings.allowedRoot && !_settings.allowedRoot->empty()) return _settings.allowedRoot;
    return std::nullopt;
}

void StorageService::clearShowPairingAfterOnboarding() {
    if (!_showPairingAfterOnboarding) return;
    _showPairingAfterOnboarding = false;
    _notify();
}

StorageSnapshot StorageService::snapshot(Language language) const {
    StorageSnapshot s;
    s.phase = _phase;
    s.errorMessage = errorMessage(language);
    s.settings = _settings;
    s.hasNode = _app != nullptr;
    s.serverRunning = _serverRunning;
    s.showPairingAfterOnboarding = _showPairingAfterOnboarding;
    s.activePairCode = _activePairCode;
    s.port = listenPort();
    s.unavailablePort = _errorPort;
    s.keysUnavailable = _errorKeyProblem.has_value();
    s.root = _knownRoot().value_or("");
    // The fields above are valid without a node; those below keep their defaults until there is
    // one.
    if (!_app) return s;

    StorageApp& app = *_app;
    s.blobStoreProblem = app.blobStoreProblem(language);
    // Usage from the totals the database keeps in memory; no scan of the
    // blobs, however many there are (globalUsage counts revoked devices too).
    s.usage = app.globalUsage();
    s.peers = app.peerSummaries();
    s.pendingRequests = app.pendingPairRequests();
    s.fingerprint = app.fingerprint();
    s.storagePubkey = app.storagePubkey();
    s.mdnsActive = app.mdnsActive();
    s.relayActive = app.relayActive();
    s.relayConnected = app.relayConnected();
    s.relayLastHeard = app.relayLastHeard();
    s.relayProblem = app.relayProblem(language);
    s.discoveryRegistered = app.discoveryRegistered();
    s.discoveryActive = app.discoveryActive();
    s.serverTraffic = app.serverTraffic();
    s.lastCollection = app.lastCollection();
    s.pairingOpen = app.pairingOpen();
    s.pairingPinEnabled = app.pairingPinEnabled();
    return s;
}

Task<void> StorageService::init() {
    co_await _adoptLoop();
    try {
        _reloadSettings();
        // A first run is no error: the phase becomes onboarding and nothing is started.
        if (!_settings.isConfigured()) {
            _phase = StorageUiPhase::onboarding;
            _clearError();
            _notifyPhase();
            co_return;
        }
        co_await _bootstrapAndStart(*_settings.allowedRoot, _settings.port);
        _phase = StorageUiPhase::ready;
        _clearError();
    } catch (const std::exception& e) {
        // Startup errors end here as the error phase and are not rethrown, so callers look at the
        // phase for the outcome.
        _fail(e);
        co_return;
    }
    _notifyPhase();
}

Task<void> StorageService::exportKeys(std::string file, std::string passphrase) {
    if (!_settings.allowedRoot) throw StateError(translatable("хранилище ещё не настроено"));
    co_await exportKeysToFile(*_settings.allowedRoot, std::move(file), std::move(passphrase));
}

// The guard for importKeys and recoverFolder, which dereference _errorKeyProblem or allowedRoot
// right after it. It also demands that no node is present, because both work on the folder's keys
// or contents.
void StorageService::_requireKeyProblem() const {
    if (_phase != StorageUiPhase::error || !_errorKeyProblem || _app || !_settings.allowedRoot)
        throw StateError(translatable("ключи меняются, только пока хранилище не открылось из-за них"));
}

Task<void> StorageService::importKeys(std::string file, std::string passphrase) {
    _requireKeyProblem();
    // A key here that does not open the folder is what the backup replaces.
    const bool replace =
        *_errorKeyProblem == KeyProblem::KeyDoesNotOpen || *_errorKeyProblem == KeyProblem::KeyFileDamaged;
    co_await importKeysFromFile(*_settings.allowedRoot, std::move(file), std::move(passphrase), replace);
    // Opens the storage again with the imported keys. A new failure shows as the error phase; this
    // call itself then returns normally.
    co_await init();
}

Task<std::string> StorageService::recoverFolder() {
    _requireKeyProblem();
    StorageConfig config;
    config.root = *_settings.allowedRoot;
    config.port = static_cast<std::uint16_t>(_settings.port);
    config.blobBackend = _settings.blobBackend;
    // Fully qualified, because inside the class the plain name finds this method.
    const FolderRecoveryReport report = co_await ::vex::recoverFolder(config);
    co_await init();
    // The report is returned whatever init led to, so it says what the recovery did and not
    // whether the node is now running.
    co_return recoveryReportText(report);
}

// Replaces the node. Backend, policy and relay permission come from _settings, so callers must
// have saved or reloaded them before.
Task<void> StorageService::_bootstrapAndStart(std::string root, int port) {
    if (_app) {
        // Moved out before the wait, so that code running meanwhile sees no node instead of one
        // being shut down. The shutdown must finish first because the new node may use the same
        // folder and port.
        auto old = std::move(_app);
        _serverRunning = false;
        _activePairCode.reset();
        co_await old->shutdown();
    }
    StorageConfig config;
    config.root = root;
    config.port = static_cast<std::uint16_t>(port);
    config.blobBackend = _settings.blobBackend;
    // The node's events reach the subscribers the way the service's own do: posted.
    _app = co_await StorageApp::bootstrap(config, _events.sink());
    // Applied before the node starts, so that it does not begin to serve under another pairing
    // policy.
    _applyPairingPolicy();
    // If the port is taken this throws with _app already set: a node exists but does not listen, a
    // state that toggleServer and updatePort can start from.
    co_await _startNode();
    _activePairCode.reset();
}

// _bootstrapAndStart for operations that also report to their caller: a failure becomes the error
// phase and is thrown on. Success ends an earlier error phase but posts nothing, so callers notify
// afterwards.
Task<void> StorageService::_rebuild(std::string root, int port) {
    try {
        co_await _bootstrapAndStart(std::move(root), port);
    } catch (const std::exception& e) {
        _fail(e);
        throw;
    }
    if (_phase == StorageUiPhase::error) {
        _phase = StorageUiPhase::ready;
        _clearError();
    }
}

// A failed start goes to the caller as an exception and leaves the phase alone, unlike in init.
Task<void> StorageService::toggleServer() {
    co_await _adoptLoop();
    if (!_app) co_return;
    if (_serverRunning) {
        co_await stopServer();
    } else {
        co_await _startNode();
    }
    _notify();
}

// Stops listening but keeps the node. The pairing code goes too, and no event is posted, as
// callers have more to do before they notify.
Task<void> StorageService::stopServer() {
    if (!_app || !_serverRunning) co_return;
    co_await _app->stopListening();
    _serverRunning = false;
    _activePairCode.reset();
}

Task<void> StorageService::shutdownGracefully() {
    if (!_app) co_return;
    // The local variable keeps the node alive until its shutdown is complete, while _app is
    // already empty for other calls.
    auto app = std::move(_app);
    _serverRunning = false;
    _activePairCode.reset();
    co_await app->shutdown();
}

Task<void> StorageService::completeOnboarding(std::string root, bool localOnly, int port) {
    // Checked before the phase changes, so a bad port leaves the screen where it was.
    if (!AppSettings::isUsablePort(port)) throw ArgumentError("port out of range");
    co_await _adoptLoop();
    _phase = StorageUiPhase::loading;
    _clearError();
    _notifyPhase();
    try {
        files::createDirectoriesSynced(root);
        AppSettings next = _settings;
        next.allowedRoot = root;
        next.port = port;
        next.onboarded = true;
        next.localOnly = localOnly;
        // Saved before the node starts. If the start fails, the folder and port are already stored
        // and the next init tries them again instead of asking anew.
        _saveSettings(next);
        co_await _bootstrapAndStart(root, port);
        _phase = StorageUiPhase::ready;
        _showPairingAfterOnboarding = true;
    } catch (const std::exception& e) {
        _fail(e);
        co_return;
    }
    _notifyPhase();
}

Task<void> StorageService::resetOnboarding() {
    co_await _adoptLoop();
    co_await stopServer();
    if (_app) {
        auto app = std::move(_app);
        _serverRunning = false;
        co_await app->shutdown();
    }
    // Cleared after the shutdown, so an error while the node closes leaves the configuration in
    // place.
    clearSettings(_prefs);
    _settings = AppSettings::defaults();
    _phase = StorageUiPhase::onboarding;
    _clearError();
    _showPairingAfterOnboarding = false;
    _notifyPhase();
}

// Changes the port in one of two ways. A listening node moves its listener and the port is saved
// afterwards; otherwise the port is probed and saved, and the node is rebuilt on it. Without a
// known folder there is no node to move, and nothing is saved.
Task<void> StorageService::updatePort(int port) {
    if (!AppSettings::isUsablePort(port)) throw ArgumentError("port out of range");
    co_await _adoptLoop();
    auto root = _knownRoot();
    if (!root) co_return;
    const int previous = _settings.port;
    const auto savePort = [this](int value) {
        // Copies _settings at the time of the call, so a later call builds on what an earlier one
        // saved.
        AppSettings next = _settings;
        next.port = value;
        _saveSettings(next);
    };
    if (_app && _serverRunning) {
        // Only the listener moves: the database, the keys, the relay and the
        // transfers under way stay as they are. A port another program holds
        // changes nothing, and the node goes on serving on its own.
        if (_app->port() != port) {
            try {
                co_await _app->changePort(static_cast<std::uint16_t>(port));
            } catch (const boost::system::system_error& e) {
                throw PortUnavailableError(port, e.code().value(), e.code().message());
            }
        }
        savePort(port);
        _notify();
        co_return;
    }
    // Nothing listens (stopped, or the port was taken at start): tried before
    // it is kept, then the node starts on it.
    _probePort(port);
    savePort(port);
    // A catch block must not contain co_await, so the exception is kept and the way back runs
    // after the block.
    std::exception_ptr taken;
    try {
        co_await _rebuild(*root, port);
    } catch (const PortUnavailableError&) {
        taken = std::current_exception();
    }
    // Say 8000 was stored and 9000 is lost at the bind: 8000 is saved again and the node rebuilt
    // on it, which also ends the error phase. When both numbers are equal there is nothing to go
    // back to.
    if (taken && previous != port) {
        // Taken between the probe and the bind: back to the port that was stored.
        savePort(previous);
        try {
            co_await _rebuild(*root, previous);
        } catch (const std::exception&) {
            // _rebuild has shown it as the error phase.
        }
    }
    _notify();
    // Thrown even if the old port works again, since the requested change did not happen.
    if (taken) std::rethrow_exception(taken);
}

// Points the service at another folder and rebuilds the node there; nothing is copied here from
// the old one. The path is saved first, so it stays stored when the rebuild fails.
Task<void> StorageService::updateStoragePath(std::string root) {
    co_await _adoptLoop();
    files::createDirectoriesSynced(root);
    AppSettings next = _settings;
    next.allowedRoot = root;
    next.onboarded = true;
    _saveSettings(next);
    co_await _rebuild(root, _settings.port);
    _notify();
}

Task<void> StorageService::setMinimizeToTray(bool value) {
    co_await _adoptLoop();
    AppSettings next = _settings;
    next.minimizeToTray = value;
    _saveSettings(next);
    _notify();
}

Task<void> StorageService::setOpenPairing(bool value) {
    co_await _adoptLoop();
    AppSettings next = _settings;
    next.setOpenPairing(value);
    // Saved before it is applied: if the write fails, the node keeps its former policy.
    _saveSettings(next);
    _applyPairingPolicy();
    _notify();
}

Task<void> StorageService::setPairingPin(std::string pin) {
    bool digits = pin.size() >= 8 && pin.size() <= 12;
    // One character outside 0 to 9 turns the flag false for good, and a wrong length has done so
    // before the loop.
    for (char c : pin) digits = digits && c >= '0' && c <= '9';
    if (!digits) throw ArgumentError(translatable("PIN должен содержать 8–12 цифр"));
    co_await _adoptLoop();
    // 24 random bytes make 32 base64 characters, with no padding needed because 24 is a multiple
    // of 3.
    const std::string salt = base64UrlEncode(crypto::randomBytes(24), true);
    // 120,000 rounds of SHA-256: off the loop.
    auto derive = [salt, pin] { return PairingManager::derivePinHash(salt, pin); };
    std::string hash = co_await offload(std::move(derive));
    // Copied after the wait, so settings changed while the hash was computed are not overwritten
    // with old values.
    AppSettings next = _settings;
    next.setPairingPin(std::move(hash), salt);
    _saveSettings(next);
    _applyPairingPolicy();
    _notify();
}

Task<void> StorageService::disablePairingPin() {
    co_await _adoptLoop();
    AppSettings next = _settings;
    // Hash and salt stay stored; the flag alone switches PIN pairing off.
    next.pinEnabled = false;
    _saveSettings(next);
    _applyPairingPolicy();
    _notify();
}

Task<void> StorageService::setLocalOnly(bool value) {
    co_await _adoptLoop();
    // Setting the same value again neither writes nor disturbs the node.
    if (value == _settings.localOnly) co_return;
    AppSettings next = _settings;
    next.localOnly = value;
    _saveSettings(next);
    if (_app && _serverRunning) {
        // Only the relay and the registration start or stop; the server and
        // the transfers on it go on.
        co_await _app->allowRelay(!value);
    } else if (auto root = _knownRoot()) {
        // Without a running server the node is built anew, and that also starts it.
        co_await _rebuild(*root, _settings.port);
    }
    _notify();
}

// Stops the server, lets saveBlobStoreChoice decide, then brings the node back: the same one after
// a refusal, a rebuilt one after a change.
Task<void> StorageService::saveBlobStore(BlobBackendSettings settings, std::string secretKey) {
    co_await _adoptLoop();
    // Before onboarding there is no folder yet, so the secret is kept under the default one.
    const std::string root = _knownRoot().value_or(defaultStoragePath());
    // A blob that landed on the old store after it was found empty would be stranded there.
    const bool wasServing = _serverRunning;
    co_await stopServer();
    bool changed = false;
    std::exception_ptr refusal;
    try {
        changed = co_await saveBlobStoreChoice(_prefs, root, std::move(settings), std::move(secretKey));
    } catch (...) {
        // Kept for after the block, because co_await is not allowed in a handler and the restart
        // needs it.
        refusal = std::current_exception();
    }
    if (refusal) {
        if (wasServing && _app) {
            try {
                co_await _startNode();
            } catch (const std::exception& e) {
                // A failed restart becomes the error phase, while the caller still gets the
                // original refusal.
                _fail(e);
            }
        }
        _notify();
        std::rethrow_exception(refusal);
    }
    // The choice was written straight to the store, so _settings is behind until it is read again,
    // and the rebuild takes the backend from there.
    _reloadSettings();
    // The second condition covers an unchanged choice: the server was stopped above and has to
    // return. If it was already stopped and nothing changed, the node is left alone.
    if (_knownRoot() && (changed || wasServing != _serverRunning)) co_await _rebuild(root, _settings.port);
    _notify();
}

Task<void> StorageService::checkBlobStore(BlobBackendSettings settings, std::string secretKey) {
    co_await _adoptLoop();
    // The namespace is needed, as the plain name would find this method.
    co_await vex::checkBlobStore(std::move(settings), std::move(secretKey),
                                 _knownRoot().value_or(defaultStoragePath()));
}

PairCode StorageService::issuePairingCode() {
    if (!_app) throw StateError("storage node is not running");
    // Kept as the active code, replacing an earlier one, for the snapshot and pairingPayloadJson.
    _activePairCode = _app->issuePairCode();
    _notify();
    return *_activePairCode;
}

void StorageService::clearExpiredPairCode() {
    // A code counts as expired at the very moment of expiresAt. An event is posted just when one
    // is dropped, so this can be called repeatedly.
    if (_activePairCode && _clock() >= _activePairCode->expiresAt) {
        _activePairCode.reset();
        _notify();
    }
}

std::vector<PendingPairRequest> StorageService::pendingPairRequests() const {
    if (!_app) return {};
    return _app->pendingPairRequests();
}

void StorageService::_decidePairRequest(const std::string& requestId, bool approve) {
    // Without a node no request can be pending, so the caller gets the same error as for one that
    // has gone.
    if (!_app) throw PairRequestGone(requestId);
    try {
        if (approve) _app->approvePairRequest(requestId);
        else _app->denyPairRequest(requestId);
    } catch (const PairRequestGone&) {
        _notify();  // the screens drop what they still show of it
        throw;
    }
    _notify();
}

void StorageService::approvePairRequest(const std::string& requestId) { _decidePairRequest(requestId, true); }

void StorageService::denyPairRequest(const std::string& requestId) { _decidePairRequest(requestId, false); }

std::optional<std::string> StorageService::pairingPayloadJson(const std::vector<std::string>& lan,
                                                              bool includeQrSecret) const {
    // A payload needs an active code. The node may be absent: its key and fingerprint are then
    // empty and the port is the stored one.
    if (!_activePairCode) return std::nullopt;
    PairingPayload::Fields f;
    f.code = _activePairCode->code;
    f.qrSecret = _activePairCode->qrSecret;
    f.expiresAt = _activePairCode->expiresAt;
    f.storagePubkey = _app ? _app->storagePubkey() : "";
    f.fingerprint = _app ? _app->fingerprint() : "";
    f.port = listenPort();
    f.mdns = _app ? _app->mdnsActive() : false;
    // Read afresh: the reach record is published whenever the environment configures it.
    if (auto cfg = RyxRelayEnvConfig::fromPlatform()) f.reach = cfg->relayReach();
    f.lan = lan;
    f.includeQrSecret = includeQrSecret;
    return PairingPayload::encode(f);
}

// This and the queries that follow work without a node too, giving an empty list, zero sums or no
// value, so screens need not check first.
std::vector<Peer> StorageService::listPeers() const { return _app ? _app->listPeers() : std::vector<Peer>{}; }
std::vector<AuditEntry> StorageService::listAudit() const {
    return _app ? _app->listAudit() : std::vector<AuditEntry>{};
}
std::vector<StoredBlobMetadata> StorageService::listStoredBlobs() const {
    return _app ? _app->listStoredBlobs() : std::vector<StoredBlobMetadata>{};
}
UsageSums StorageService::globalUsage() const { return _app ? _app->globalUsage() : UsageSums{}; }
UsageSums StorageService::peerUsage(const std::string& userUuid) const {
    return _app ? _app->peerUsage(userUuid) : UsageSums{};
}
std::optional<std::int64_t> StorageService::peerLastAccess(const std::string& userUuid) const {
    return _app ? _app->peerLastAccess(userUuid) : std::nullopt;
}

Task<void> StorageService::revokePeer(std::string userUuid, bool wipe) {
    co_await _adoptLoop();
    if (!_app) co_return;
    const auto peers = _app->listPeers();
    // Looked up first, so that a device already removed gives a clear error, and the event lets
    // the screens refresh their list.
    if (std::none_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.userUuid == userUuid; })) {
        _notify();
        throw StateError(translatable("устройство уже отключено"));
    }
    co_await _app->revokePeer(std::move(userUuid), wipe, wipe ? "ui+wipe" : "ui");
}

std::optional<std::string> StorageService::fingerprint() const {
    if (!_app) return std::nullopt;
    return _app->fingerprint();
}

std::optional<std::string> StorageService::storagePubkey() const {
    if (!_app) return std::nullopt;
    return _app->storagePubkey();
}

// The node's own port comes first, as it can differ from the stored one while a change is under
// way.
int StorageService::listenPort() const { return _app ? _app->port() : _settings.port; }

std::vector<std::string> StorageService::localAddresses() {
    // IPv6 addresses only where the server can listen on them.
    return interfaceAddresses(dualStackAvailable());
}

std::string StorageService::defaultStoragePath() {
    return (dataHome() / "vex-storage" / "storage-app" / "data").string();
}

}  // namespace vex
