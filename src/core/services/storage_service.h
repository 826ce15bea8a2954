#pragma once
// The one object through which a front end (the desktop screens, the headless
// console) sees and drives the storage node. It loads the settings, builds and
// starts a node from them, rebuilds it when a setting the node depends on
// changes, and notifies its listeners after each change a screen must show.
// Lives on the node loop; no UI types in its API.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"
#include "pairing/pairing_manager.h"
#include "services/app_settings.h"
#include "util/async.h"

#include <boost/asio/any_io_executor.hpp>

namespace vex {

class StorageApp;
class PreferencesStore;

enum class StorageUiPhase { loading, onboarding, ready, error };

class StorageService {
public:
    using Listener = std::function<void()>;

    explicit StorageService(PreferencesStore& prefs);
    ~StorageService();
    StorageService(const StorageService&) = delete;
    StorageService& operator=(const StorageService&) = delete;

    // Observable state.
    StorageUiPhase phase = StorageUiPhase::loading;
    std::optional<std::string> errorMessage;
    AppSettings settings = AppSettings::defaults();
    std::optional<PairCode> activePairCode;
    bool serverRunning = false;
    bool showPairingAfterOnboarding = false;
    StorageApp* app() const { return _app.get(); }

    int addListener(Listener listener);
    void removeListener(int id);

    // Start-up and node lifecycle.
    Task<void> init();
    Task<void> toggleServer();
    Task<void> stopServer();
    Task<void> shutdownGracefully();
    void dispose();
    Task<void> completeOnboarding(std::string folder, bool localOnly);
    Task<void> resetOnboarding();

    // Settings changes.
    Task<void> updatePort(int port);
    Task<void> updateStoragePath(std::string folder);
    Task<void> setMinimizeToTray(bool value);
    Task<void> setOpenPairing(bool value);
    Task<void> setPairingPin(std::string pin);
    Task<void> disablePairingPin();
    Task<void> setLocalOnly(bool value);

    // Pairing.
    PairCode issuePairingCode();
    void clearExpiredPairCode();
    std::vector<PendingPairRequest> pendingPairRequests() const;
    void approvePairRequest(const std::string& requestId);
    void denyPairRequest(const std::string& requestId);
    std::optional<std::string> pairingPayloadJson(const std::vector<std::string>& lan, bool includeQrSecret = true) const;

    // Devices and data (empty, zero or absent without a node).
    std::vector<Peer> listPeers() const;
    std::vector<AuditEntry> listAudit() const;
    std::vector<StoredBlobMetadata> listStoredBlobs() const;
    UsageSums globalUsage() const;
    UsageSums peerUsage(const std::string& userUuid) const;
    std::optional<std::int64_t> peerLastAccess(const std::string& userUuid) const;
    Task<void> revokePeer(std::string userUuid, bool wipe);

    // Node information.
    std::optional<std::string> fingerprint() const;
    std::optional<std::string> storagePubkey() const;
    int listenPort() const;
    // Interface addresses, IPv4 and IPv6, without loopback and link-local, in
    // system order; IPv6 only where the server can listen on it (dualStackAvailable).
    static std::vector<std::string> localAddresses();
    // $XDG_DATA_HOME/vex-storage (default ~/.local/share/vex-storage) + storage-app/data.
    static std::string defaultStoragePath();

    // Clock for code expiry; tests inject their own.
    SecondsClock clock = nowSeconds;

private:
    Task<void> _bootstrapAndStart(std::string root, int port);
    void _reloadSettings();
    void _notify();
    std::optional<std::string> _knownRoot() const;

    PreferencesStore& _prefs;
    std::unique_ptr<StorageApp> _app;
    asio::any_io_executor _appExecutor;  // the loop the node runs on
    std::map<int, Listener> _listeners;
    int _nextListenerId = 1;
};

}  // namespace vex
