#include "services/storage_service.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>

#include "net/relay_env_config.h"
#include "node/storage_app.h"
#include "node/storage_config.h"
#include "pairing/pairing_payload.h"
#include "pairing/storage_keys.h"
#include "services/preferences_store.h"
#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "transport/listen_socket.h"
#include "transport/ryx_server.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"

namespace vex {

namespace fs = std::filesystem;

StorageService::StorageService(PreferencesStore& prefs) : _prefs(prefs) {}

StorageService::~StorageService() = default;

int StorageService::addListener(Listener listener) {
    int id = _nextListenerId++;
    _listeners.emplace(id, std::move(listener));
    return id;
}

void StorageService::removeListener(int id) { _listeners.erase(id); }

void StorageService::_notify() {
    // A listener may remove itself: iterate over a copy.
    auto listeners = _listeners;
    for (auto& [id, l] : listeners) l();
}

void StorageService::_reloadSettings() { settings = AppSettings::load(_prefs); }

std::optional<std::string> StorageService::_knownRoot() const {
    if (_app) return _app->config.root;
    if (settings.allowedRoot && !settings.allowedRoot->empty()) return settings.allowedRoot;
    return std::nullopt;
}

Task<void> StorageService::init() {
    try {
        _reloadSettings();
        if (!settings.isConfigured()) {
            phase = StorageUiPhase::onboarding;
            _notify();
            co_return;
        }
        co_await _bootstrapAndStart(*settings.allowedRoot, settings.port);
        phase = StorageUiPhase::ready;
    } catch (const std::exception& e) {
        phase = StorageUiPhase::error;
        errorMessage = errorText(e);
    }
    _notify();
}

Task<void> StorageService::_bootstrapAndStart(std::string root, int port) {
    if (_app) {
        auto old = std::move(_app);
        serverRunning = false;
        co_await old->shutdown();
    }
    StorageConfig config;
    config.root = root;
    config.port = static_cast<std::uint16_t>(port);
    _appExecutor = co_await asio::this_coro::executor;
    _app = co_await StorageApp::bootstrap(config);
    _app->pairing().configurePin(settings.pinEnabled, settings.pinHash, settings.pinSalt);
    _app->pairing().openPairing = settings.openPairing;
    co_await _app->start(!settings.localOnly);
    serverRunning = true;
    activePairCode.reset();
}

Task<void> StorageService::toggleServer() {
    if (!_app) co_return;
    if (serverRunning) {
        co_await stopServer();
    } else {
        co_await _app->start(!settings.localOnly);
        serverRunning = true;
    }
    _notify();
}

Task<void> StorageService::stopServer() {
    if (!_app || !serverRunning) co_return;
    co_await _app->stopListening();
    serverRunning = false;
    activePairCode.reset();
}

Task<void> StorageService::shutdownGracefully() {
    if (!_app) co_return;
    auto app = std::move(_app);
    serverRunning = false;
    co_await app->shutdown();
}

void StorageService::dispose() {
    if (_app) {
        // The shutdown owns the node from here on and finishes on the loop.
        std::shared_ptr<StorageApp> app(_app.release());
        serverRunning = false;
        asio::co_spawn(
            _appExecutor, [app]() -> Task<void> { co_await app->shutdown(); }, asio::detached);
    }
    _listeners.clear();
}

Task<void> StorageService::completeOnboarding(std::string folder, bool localOnly) {
    phase = StorageUiPhase::loading;
    errorMessage.reset();
    _notify();
    try {
        fs::create_directories(folder);
        AppSettings::save(_prefs, folder, localOnly, 7345);
        _reloadSettings();
        co_await _bootstrapAndStart(folder, 7345);
        phase = StorageUiPhase::ready;
        showPairingAfterOnboarding = true;
    } catch (const std::exception& e) {
        phase = StorageUiPhase::error;
        errorMessage = errorText(e);
    }
    _notify();
}

Task<void> StorageService::resetOnboarding() {
    co_await stopServer();
    if (_app) {
        auto app = std::move(_app);
        co_await app->shutdown();
    }
    AppSettings::clear(_prefs);
    settings = AppSettings::defaults();
    phase = StorageUiPhase::onboarding;
    _notify();
}

Task<void> StorageService::updatePort(int port) {
    if (port < 1024 || port > 65535) throw ArgumentError("port out of range");
    auto root = _knownRoot();
    if (!root) co_return;
    AppSettings::updatePort(_prefs, port);
    _reloadSettings();
    co_await _bootstrapAndStart(*root, port);
    _notify();
}

Task<void> StorageService::updateStoragePath(std::string folder) {
    fs::create_directories(folder);
    AppSettings::save(_prefs, folder, settings.localOnly, settings.port);
    _reloadSettings();
    co_await _bootstrapAndStart(folder, settings.port);
    _notify();
}

Task<void> StorageService::setMinimizeToTray(bool value) {
    AppSettings::setMinimizeToTray(_prefs, value);
    _reloadSettings();
    _notify();
    co_return;
}

Task<void> StorageService::setOpenPairing(bool value) {
    AppSettings::setOpenPairing(_prefs, value);
    _reloadSettings();
    if (_app) {
        _app->pairing().openPairing = value;
        if (value) _app->pairing().configurePin(false);
    }
    _notify();
    co_return;
}

Task<void> StorageService::setPairingPin(std::string pin) {
    bool digits = pin.size() >= 8 && pin.size() <= 12;
    for (char c : pin) digits = digits && c >= '0' && c <= '9';
    if (!digits) throw ArgumentError("PIN должен содержать 8–12 цифр");
    const std::string salt = base64UrlEncode(crypto::randomBytes(24), true);
    // 120,000 rounds of SHA-256: off the loop.
    auto derive = [salt, pin] { return PairingManager::derivePinHash(salt, pin); };
    std::string hash = co_await offload(std::move(derive));
    AppSettings::setPairingPin(_prefs, hash, salt);
    _reloadSettings();
    if (_app) {
        _app->pairing().configurePin(true, hash, salt);
        _app->pairing().openPairing = false;
    }
    _notify();
}

Task<void> StorageService::disablePairingPin() {
    AppSettings::disablePairingPin(_prefs);
    _reloadSettings();
    if (_app) _app->pairing().configurePin(false);
    _notify();
    co_return;
}

Task<void> StorageService::setLocalOnly(bool value) {
    if (value == settings.localOnly) co_return;
    AppSettings::setLocalOnly(_prefs, value);
    _reloadSettings();
    if (auto root = _knownRoot()) co_await _bootstrapAndStart(*root, settings.port);
    _notify();
}

PairCode StorageService::issuePairingCode() {
    if (!_app) throw StateError("storage node is not running");
    activePairCode = _app->pairing().issueCode();
    _notify();
    return *activePairCode;
}

void StorageService::clearExpiredPairCode() {
    if (activePairCode && clock() >= activePairCode->expiresAt) {
        activePairCode.reset();
        _notify();
    }
}

std::vector<PendingPairRequest> StorageService::pendingPairRequests() const {
    if (!_app) return {};
    return _app->pairing().pendingRequests();
}

void StorageService::approvePairRequest(const std::string& requestId) {
    if (_app) _app->pairing().approve(requestId);
    _notify();
}

void StorageService::denyPairRequest(const std::string& requestId) {
    if (_app) _app->pairing().deny(requestId);
    _notify();
}

std::optional<std::string> StorageService::pairingPayloadJson(const std::vector<std::string>& lan,
                                                              bool includeQrSecret) const {
    if (!activePairCode) return std::nullopt;
    PairingPayload::Fields f;
    f.code = activePairCode->code;
    f.qrSecret = activePairCode->qrSecret;
    f.expiresAt = activePairCode->expiresAt;
    f.storagePubkey = _app ? _app->keys().publicKeyString() : "";
    f.fingerprint = _app ? _app->keys().fingerprint() : "";
    f.port = listenPort();
    f.mdns = _app ? _app->mdnsActive() : false;
    // Read afresh: the reach record is published whenever the environment configures it.
    if (auto cfg = RyxRelayEnvConfig::fromPlatform()) f.reach = cfg->relayReach();
    f.lan = lan;
    f.includeQrSecret = includeQrSecret;
    return PairingPayload::encode(f);
}

std::vector<Peer> StorageService::listPeers() const { return _app ? _app->db().listPeers() : std::vector<Peer>{}; }
std::vector<AuditEntry> StorageService::listAudit() const {
    return _app ? _app->db().listAudit() : std::vector<AuditEntry>{};
}
std::vector<StoredBlobMetadata> StorageService::listStoredBlobs() const {
    return _app ? _app->db().listBlobs() : std::vector<StoredBlobMetadata>{};
}
UsageSums StorageService::globalUsage() const { return _app ? _app->db().globalUsage() : UsageSums{}; }
UsageSums StorageService::peerUsage(const std::string& userUuid) const {
    return _app ? _app->db().userUsage(userUuid) : UsageSums{};
}
std::optional<std::int64_t> StorageService::peerLastAccess(const std::string& userUuid) const {
    return _app ? _app->db().peerLastAccess(userUuid) : std::nullopt;
}

Task<void> StorageService::revokePeer(std::string userUuid, bool wipe) {
    if (!_app) co_return;
    StorageApp& app = *_app;
    app.db().revokePeer(userUuid);
    if (wipe) {
        app.db().deleteUserBlobs(userUuid);
        co_await app.blobStore().deleteUserData(userUuid);
    }
    app.db().appendAudit(nowSeconds(), audit::opRevoke, userUuid, std::nullopt, 0, audit::ok, wipe ? "ui+wipe" : "ui");
    _notify();
}

std::optional<std::string> StorageService::fingerprint() const {
    if (!_app) return std::nullopt;
    return _app->keys().fingerprint();
}

std::optional<std::string> StorageService::storagePubkey() const {
    if (!_app) return std::nullopt;
    return _app->keys().publicKeyString();
}

int StorageService::listenPort() const { return _app ? _app->server().port() : settings.port; }

std::vector<std::string> StorageService::localAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (ifa->ifa_addr->sa_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
            std::uint32_t host = ntohl(a->sin_addr.s_addr);
            if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            if (!dualStackAvailable()) continue;  // the server listens on IPv4 only then
            auto* a = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

std::string StorageService::defaultStoragePath() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".local" / "share";
    } else {
        base = fs::current_path();
    }
    return (base / "vex-storage" / "storage-app" / "data").string();
}

}  // namespace vex
