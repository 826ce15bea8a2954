#pragma once
// The one door through which a front end (the desktop screens, the headless
// console) sees and drives the storage node. It loads the settings, builds
// and starts a node from them, rebuilds it when a setting the node depends on
// changes, and tells its subscribers what changed.
//
// Threading: every call, on the node loop only (a front end on another
// thread posts its calls there and copies snapshot() back). No UI types in
// the API; no core object escapes it.
//
// Seeing the state: snapshot() returns everything a screen or the console
// shows as one plain value; the getters below answer single questions.
//
// Events: subscribe() registers a listener for NodeEvent. Every event is
// posted to the loop (never delivered from inside the operation that caused
// it), so a listener may call back into the service. Operations marked
// "notifies" post one PhaseChanged when they set the phase and otherwise one
// StateChanged at their end; the node itself posts what happens without the
// service asking (a phone pairs or asks to pair, uploads, deletes or revokes
// itself, the relay connects or drops, discovery succeeds or fails, the
// server starts or stops). Events go to the loop given to the constructor,
// else to the loop of the first asynchronous operation (init).
//
// Errors, one contract:
//  - A refused request throws to the caller that awaits it and changes
//    nothing: a bad argument (ArgumentError: port out of range, a PIN that is
//    not 8 to 12 digits), a missing node (StateError from issuePairingCode),
//    a decision on a pairing request that is no longer pending, a revocation
//    of a device that is no longer paired (StateError; both post StateChanged
//    so that screens drop the stale row), a failed write of the preferences
//    store, a failed start of a paused node in toggleServer (the node stays
//    paused), and a port another program holds in updatePort
//    (PortUnavailableError: the port is bound on both stacks before anything
//    is stored, so the old port keeps serving and the setting keeps its value).
//  - A node that cannot be built or started reports itself through the phase:
//    phase() becomes error, errorMessage() the failure as a person reads it
//    (failureText: "порт 7345 занят другой программой", never a class name or
//    a source location; the log line keeps errorText), errorPort() the port
//    when a taken port is the cause, and PhaseChanged is posted. init and
//    completeOnboarding report only this way and never throw. The settings
//    changes that rebuild the node (updatePort, updateStoragePath,
//    setLocalOnly) report this way and also rethrow the same error to their
//    caller, so the screen that asked can say so; the new setting stays
//    stored (except a port lost between its probe and the bind: the old one
//    is stored and started again). Afterwards no node is listening (a node
//    that failed to bind stays assembled but stopped) and the service can be
//    retried: init builds again from the stored settings, updatePort moves it
//    to another port, and a later successful rebuild returns the phase to ready.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "models/records.h"
#include "models/storage_snapshot.h"
#include "pairing/pairing_manager.h"
#include "services/event_hub.h"
#include "services/settings_file.h"
#include "storage/folder_keys.h"
#include "models/node_events.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/display_text.h"

namespace vex {

class StorageApp;
class PreferencesStore;

class StorageService {
public:
    using EventListener = EventHub::Listener;

    // prefs must outlive the service. loop: where events are posted (see above).
    explicit StorageService(PreferencesStore& prefs, asio::any_io_executor loop = {});
    // Call shutdownGracefully first: a node still present is
    // destroyed with the service, its database closed but not encrypted.
    ~StorageService();
    StorageService(const StorageService&) = delete;
    StorageService& operator=(const StorageService&) = delete;

    // State. Changed only by the operations below, each on the loop.
    StorageUiPhase phase() const { return _phase; }
    // The failure behind the error phase as a person reads it; absent otherwise.
    std::optional<std::string> errorMessage(Language language = currentLanguage()) const {
        return _errorMessage ? std::optional(_errorMessage->in(language)) : std::nullopt;
    }
    // The port the server could not listen on, when that is the error phase's cause.
    const std::optional<int>& errorPort() const { return _errorPort; }
    // The folder's data without its keys, when that is the error phase's cause.
    const std::optional<KeyProblem>& errorKeyProblem() const { return _errorKeyProblem; }
    // The settings as last loaded; every settings change reloads them.
    const AppSettings& settings() const { return _settings; }
    // The code shown to the user; dropped when it expires, the server stops or the node is rebuilt.
    const std::optional<PairCode>& activePairCode() const { return _activePairCode; }
    // A node is assembled (it may be stopped).
    bool hasNode() const { return _app != nullptr; }
    // The node is started and listening.
    bool serverRunning() const { return _serverRunning; }
    // Set by a successful completeOnboarding: the home screen opens the pairing dialog once.
    bool showPairingAfterOnboarding() const { return _showPairingAfterOnboarding; }
    // Notifies.
    void clearShowPairingAfterOnboarding();

    // Everything a screen shows, taken now in one call: a handful of queries
    // whatever the number of devices and blobs. Without a node: empty lists,
    // zero usage, absent keys, false flags.
    // Its texts (the failure's words, the blob store's problem) in that language.
    StorageSnapshot snapshot(Language language = currentLanguage()) const;

    // Returns an id for unsubscribe. Listeners run on the loop, one event at
    // a time, in the order the events were posted; one that is unsubscribed
    // hears nothing more, even of events already posted.
    int subscribe(EventListener listener);
    void unsubscribe(int id);

    // Start-up and node lifecycle.
    // Notifies: onboarding without a completed setup, else ready, or error.
    Task<void> init();
    // Stops a running node or starts a paused one; nothing without a node. Notifies.
    Task<void> toggleServer();
    // Takes a running node off the network (database open); drops the active code.
    Task<void> stopServer();
    // Shuts the node down (its database is encrypted); call before quitting.
    Task<void> shutdownGracefully();
    // Creates the folder, stores it with the flag and the port (which also
    // marks the setup as done), then builds and starts the node. Notifies
    // twice (loading, then ready or error). ArgumentError for a port outside
    // 1024..65535, before anything changes.
    Task<void> completeOnboarding(std::string root, bool localOnly, int port = AppSettings::kDefaultPort);
    // Back to the setup wizard: the node is shut down and the settings cleared;
    // the folder, its data and the keychain stay. Notifies.
    Task<void> resetOnboarding();

    // Settings changes: each stores, reloads the settings, applies the change
    // to the node and notifies.
    // Rebuilds the node on the new port; nothing when no folder is known.
    // PortUnavailableError, with nothing changed, when the port cannot be bound.
    Task<void> updatePort(int port);
    // Rebuilds the node on the folder; its old data stays where it was.
    Task<void> updateStoragePath(std::string root);
    Task<void> setMinimizeToTray(bool value);
    // Open pairing on turns PIN pairing off.
    Task<void> setOpenPairing(bool value);
    // Turns PIN pairing on and open pairing off.
    Task<void> setPairingPin(std::string pin);
    Task<void> disablePairingPin();
    // Rebuilds the node (relay and discovery on or off); nothing when unchanged.
    Task<void> setLocalOnly(bool value);
    // Where the blobs live (services/blob_store_choice.h): an empty secretKey
    // keeps the saved one. Refused with the pointer to migrate-blobs while the
    // current store still holds blobs; uploads wait while that is looked at
    // (the server pauses and, on a refusal, resumes). Rebuilds the node when
    // anything changed.
    Task<void> saveBlobStore(BlobBackendSettings settings, std::string secretKey);
    // "Проверить подключение" with the given settings; changes nothing.
    Task<void> checkBlobStore(BlobBackendSettings settings, std::string secretKey);

    // The folder's keys (storage/folder_keys.h, node/folder_recovery.h).
    // Writes a backup of the keys of the configured folder to file, sealed
    // with the passphrase (mode 0600); an existing file is refused.
    Task<void> exportKeys(std::string file, std::string passphrase);
    // In the error phase of a key problem only (StateError otherwise): puts
    // the backup's keys into this computer's keychain, replacing a key that
    // does not open the folder, then init. KeyBackupError for a wrong
    // passphrase or a bad file, with nothing changed. Notifies.
    Task<void> importKeys(std::string file, std::string passphrase);
    // In the error phase of a key problem only (StateError otherwise):
    // recovery without the keys, then init. The report in words. Notifies.
    Task<std::string> recoverFolder();

    // Pairing.
    // A new code from the node, kept as the active one. Notifies.
    PairCode issuePairingCode();
    // Drops the active code at or after its expiry second; notifies then.
    void clearExpiredPairCode();
    std::vector<PendingPairRequest> pendingPairRequests() const;
    // Decide a waiting request; notify. PairRequestGone (a StateError in words)
    // when it no longer waits, after a view without it.
    void approvePairRequest(const std::string& requestId);
    void denyPairRequest(const std::string& requestId);
    // The QR payload of the active code, or absent without one.
    std::optional<std::string> pairingPayloadJson(const std::vector<std::string>& lan, bool includeQrSecret = true) const;

    // Devices and data (empty, zero or absent without a node).
    std::vector<Peer> listPeers() const;
    std::vector<AuditEntry> listAudit() const;
    std::vector<StoredBlobMetadata> listStoredBlobs() const;
    UsageSums globalUsage() const;
    UsageSums peerUsage(const std::string& userUuid) const;
    std::optional<std::int64_t> peerLastAccess(const std::string& userUuid) const;
    // Revokes the device (audit detail "ui", or "ui+wipe" when its data is
    // wiped as well); nothing without a node. The node posts DeviceRevoked.
    // StateError when the device is no longer paired.
    Task<void> revokePeer(std::string userUuid, bool wipe);

    // Node information.
    std::optional<std::string> fingerprint() const;
    std::optional<std::string> storagePubkey() const;
    // The bound port, the node's configured one, or the settings' port without a node.
    int listenPort() const;
    // Interface addresses, IPv4 and IPv6, without loopback and link-local, in
    // system order; IPv6 only where the server can listen on it (dualStackAvailable).
    static std::vector<std::string> localAddresses();
    // $XDG_DATA_HOME/vex-storage (default ~/.local/share/vex-storage) + storage-app/data.
    static std::string defaultStoragePath();

    // The clock of code expiry; tests set their own.
    void setClock(SecondsClock clock) { _clock = std::move(clock); }

private:
    // StateError unless the error phase is a key problem and no node runs.
    void _requireKeyProblem() const;
    Task<void> _bootstrapAndStart(std::string root, int port);
    Task<void> _rebuild(std::string root, int port);
    Task<void> _adoptLoop();
    void _applyPairingPolicy();
    // Reads the settings file (at init, and after a blob-store choice wrote it).
    void _reloadSettings();
    // Writes next in one atomic replacement, then keeps it; nothing changes when the write fails.
    void _saveSettings(const AppSettings& next);
    void _fail(const std::exception& e);
    void _clearError();
    // Starts the assembled node; a listener that cannot bind is a PortUnavailableError.
    Task<void> _startNode();
    // Throws PortUnavailableError when port cannot be bound as the server binds it.
    static void _probePort(int port);
    // PairRequestGone (after a view) when the request no longer waits.
    void _decidePairRequest(const std::string& requestId, bool approve);
    void _notify();
    void _notifyPhase();
    std::optional<std::string> _knownRoot() const;

    PreferencesStore& _prefs;
    EventHub _events;
    SecondsClock _clock = nowSeconds;

    StorageUiPhase _phase = StorageUiPhase::loading;
    StorageUiPhase _postedPhase = StorageUiPhase::loading;  // the phase subscribers last heard of
    std::optional<Text> _errorMessage;
    std::optional<KeyProblem> _errorKeyProblem;
    std::optional<int> _errorPort;
    AppSettings _settings = AppSettings::defaults();
    std::optional<PairCode> _activePairCode;
    bool _serverRunning = false;
    bool _showPairingAfterOnboarding = false;
    std::unique_ptr<StorageApp> _app;
};

}  // namespace vex
