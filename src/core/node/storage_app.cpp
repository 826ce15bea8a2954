/*
 * Assembles a storage node from its parts and runs it through its life: bootstrap builds and links
 * them, start opens the server and then the ways to reach it, stopListening reverses that, and
 * shutdown waits for work under way before it closes the database. Background loops for collection
 * and for the S3 store each wait on a shared timer, and cancelling that timer ends them. Status
 * flags record how far relay, discovery and LAN advertising got, and changes go out through one
 * event sink. The flags and the work counter have no lock, because everything runs on the node
 * loop.
 */
#include "node/storage_app.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <iostream>

#include "net/ryx_discovery_register.h"
#include "net/ryx_mdns_advertiser.h"
#include "net/ryx_relay_agent.h"
#include "pairing/pairing_manager.h"
#include "pairing/storage_keys.h"
#include "storage/blob_gc_runner.h"
#include "storage/blob_store.h"
#include "storage/folder_keys.h"
#include "storage/meta_db.h"
#include "storage/orphan_blobs.h"
#include "storage/blob_backend_settings.h"
#include "storage/s3/s3_blob_backend.h"
#include "storage/secure_key_store.h"
#include "storage/storage_folder_lock.h"
#include "transport/ryx_server.h"
#include "transport/ryx_server_events.h"
#include "transport/signature_verifier.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/errors.h"

namespace vex {
namespace {

// A decimal integer from the environment, or the default when absent or not an integer.
std::int64_t envInteger(const char* name, std::int64_t fallback) {
    // The whole text must be digits after an optional sign. "12h" gives the default, where stoll
    // alone would stop at the "h" and return 12.
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    std::string s(v);
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // A lone "+" or "-" has no digits, and stoll would throw on it.
    if (i == s.size()) return fallback;
    for (size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return fallback;
    // Digits alone do not guarantee a fit: a number beyond 64 bits makes stoll throw, and the
    // default is used.
    try {
        return std::stoll(s);
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

// Zero or a negative value is passed on as it is, and _startGcScheduler then creates no schedule.
std::int64_t StorageApp::gcIntervalHours() { return envInteger("RYX_GC_INTERVAL_HOURS", 24); }
std::int64_t StorageApp::gcTtlDays() { return envInteger("RYX_GC_TTL_DAYS", 0); }

// Hands what the server reports to the node's sink as events.
class StorageApp::ServerEvents final : public RyxServerEvents {
public:
    explicit ServerEvents(NodeEventSink sink) : _sink(std::move(sink)) {}

    void pairRequestCreated(const PendingPairRequest& r) override {
        _emit(node_event::PairRequestCreated{r.requestId, r.nodeId, r.name});
    }
    void devicePaired(const std::string& userUuid, const std::string& name) override {
        _emit(node_event::DevicePaired{userUuid, name});
    }
    // The false says that no wipe went with it. revokePeer emits its own DeviceRevoked with the
    // real wipe flag.
    void deviceRevoked(const std::string& userUuid) override { _emit(node_event::DeviceRevoked{userUuid, false}); }
    void blobStored(const std::string& userUuid, const std::string& hash, std::int64_t size) override {
        _emit(node_event::BlobStored{userUuid, hash, size});
    }
    void blobDeleted(const std::string& userUuid, const std::string& hash) override {
        _emit(node_event::BlobDeleted{userUuid, hash});
    }

private:
    void _emit(NodeEvent event) {
        // Calling an empty std::function throws, and bootstrap accepts an empty sink.
        if (_sink) _sink(std::move(event));
    }
    NodeEventSink _sink;
};

// Members are initialised in the order the class declares them and destroyed in reverse.
// _serverEvents is declared before _server, so the sink behind the server's raw pointer outlives
// the server.
StorageApp::StorageApp(StorageConfig config, NodeEventSink events, std::unique_ptr<ServerEvents> serverEvents,
                       std::unique_ptr<StorageFolderLock> folderLock,
                       std::unique_ptr<StorageKeys> keys, std::unique_ptr<MetaDb> db,
                       std::unique_ptr<BlobStore> blobStore, std::unique_ptr<PairingManager> pairing,
                       std::unique_ptr<RyxServer> server, std::unique_ptr<BlobGcRunner> gcRunner,
                       std::unique_ptr<RyxMdnsAdvertiser> mdns, std::optional<RyxRelayEnvConfig> relayConfig)
    : config(std::move(config)),
      _folderLock(std::move(folderLock)),
      _events(std::move(events)),
      _serverEvents(std::move(serverEvents)),
      _keys(std::move(keys)),
      _db(std::move(db)),
      _blobStore(std::move(blobStore)),
      _pairing(std::move(pairing)),
      _server(std::move(server)),
      _gcRunner(std::move(gcRunner)),
      _mdns(std::move(mdns)),
      _relayConfig(std::move(relayConfig)) {}

// Defined here because the header only forward-declares most of the parts, and unique_ptr needs
// the complete type to delete one.
StorageApp::~StorageApp() = default;

void StorageApp::_emit(NodeEvent event) const {
    if (_events) _events(std::move(event));
}

// Each part is held by a local unique_ptr until the node is built, so a throw at any step destroys
// what exists so far. The folder lock is the first local and therefore goes last, after the
// database.
Task<std::unique_ptr<StorageApp>> StorageApp::bootstrap(StorageConfig config, NodeEventSink events) {
    // Before anything reads or writes the folder: a second node on it stops here.
    auto folderLock = std::make_unique<StorageFolderLock>(config.root);
    co_await SecureKeyStore::ensureInitialized();
    // Data without its keys stops here, before a new key or identity is made.
    co_await checkFolderKeys(config.root);
    auto keys = co_await StorageKeys::loadOrCreate(config.root);
    std::unique_ptr<MetaDb> db;
    try {
        db = co_await MetaDb::open(config.root);
    } catch (const crypto::AuthenticationFailed&) {
        // A failed decryption is reported as a key problem, like those found by the folder check
        // above, and not as a bare crypto error.
        throw KeyStateError(KeyProblem::KeyDoesNotOpen);
    }
    // Opening decrypts the whole database: worth seeing in the log when it happens.
    std::cerr << "metadata database opened\n";
    auto blobStore = co_await makeBlobStore(config);
    // Spool files of uploads cut off by a crash are never data. Failing to
    // remove them costs only disk space, never the start of an open database.
    try {
        blobStore->removeStaleSpoolFiles();
    } catch (const std::exception& e) {
        std::cerr << "spool cleanup failed: " << errorText(e) << "\n";
    }
    // A failure here leaves some files uncounted until the next start; it
    // does not keep the owner from the rest of the data.
    try {
        const OrphanBlobReport orphans = co_await adoptOrphanBlobs(*db, *blobStore);
        if (orphans.adopted > 0 || orphans.removed > 0)
            std::cerr << "blob files without a row: " << orphans.adopted << " adopted, " << orphans.removed
                      << " removed (content did not match the name)\n";
    } catch (const BlobBackendUnavailable& e) {
        std::cerr << "blob check skipped: the object store is unavailable\n";
    } catch (const std::exception& e) {
        std::cerr << "blob file check failed: " << errorText(e) << "\n";
    }
    // From here on the parts refer to each other by reference. Moving the unique_ptrs into the
    // node later does not move the objects, so these references stay good.
    auto pairing = std::make_unique<PairingManager>(*db, keys->publicKeyString());
    auto serverEvents = std::make_unique<ServerEvents>(events);
    RyxServer::Config serverConfig;
    serverConfig.host = config.host;
    serverConfig.port = config.port;
    serverConfig.version = config.version;
    auto server = std::make_unique<RyxServer>(serverConfig, *db, *blobStore, *pairing,
                                              std::make_unique<SignatureVerifier>(300), serverEvents.get());
    auto gcRunner = std::make_unique<BlobGcRunner>(*db, *blobStore, gcTtlDays());
    // The runner gets its own copy of the sink. Without a listener the callback is left unset.
    if (events) {
        gcRunner->onRemoved = [events](const std::string& userUuid, const std::string& hash) {
            events(node_event::BlobDeleted{userUuid, hash});
        };
    }
    auto mdns = std::make_unique<RyxMdnsAdvertiser>(RyxMdnsAdvertiser::makePlatform(co_await asio::this_coro::executor));
    auto relayConfig = RyxRelayEnvConfig::fromPlatform();
    // The constructor is private, so make_unique cannot call it. config and events are moved only
    // here, after the steps above have read or copied them.
    co_return std::unique_ptr<StorageApp>(new StorageApp(
        std::move(config), std::move(events), std::move(serverEvents), std::move(folderLock), std::move(keys), std::move(db),
        std::move(blobStore), std::move(pairing), std::move(server), std::move(gcRunner), std::move(mdns),
        std::move(relayConfig)));
}

// Static, because folder recovery needs the same store before any node exists.
Task<std::unique_ptr<BlobStore>> StorageApp::makeBlobStore(const StorageConfig& config) {
    std::string secret;
    if (config.blobBackend.isS3()) {
        auto stored = co_await loadS3SecretKey(config.root);
        // An empty stored secret counts as a missing one. The throw reaches the caller, so neither
        // bootstrap nor recovery goes on without it.
        if (!stored || stored->empty()) throw StateError(translatable("секретный ключ S3 не найден в связке ключей"));
        secret = std::move(*stored);
    }
    // This first store only serves to resolve the root to the absolute path that the backend
    // needs; the store returned below is a second one, built around that backend.
    auto probe = std::make_unique<BlobStore>(config.root);
    auto backend = makeBlobBackend(config.blobBackend, probe->rootAbs().string(), secret);
    // The cast gives null for a backend that is not S3, and the bucket step is skipped.
    if (auto* s3 = dynamic_cast<S3BlobBackend*>(backend.get())) {
        // A missing bucket is created; an unreachable store is reported and
        // retried in the background, the node starts anyway.
        try {
            auto ensure = [client = s3->client()] { client->ensureBucket(); };
            // Only unavailability is tolerated. Any other exception from the bucket check passes
            // to the caller.
            co_await s3->call(std::move(ensure));
        } catch (const BlobBackendUnavailable& e) {
            std::cerr << "object store unavailable at start\n";
        }
    }
    co_return std::make_unique<BlobStore>(config.root, std::move(backend));
}

std::string StorageApp::fingerprint() const { return _keys->fingerprint(); }
std::string StorageApp::storagePubkey() const { return _keys->publicKeyString(); }
int StorageApp::port() const { return _server->port(); }
const ServerTraffic& StorageApp::serverTraffic() const { return _server->traffic(); }

void StorageApp::applyPairingPolicy(const PairingPolicy& policy) { _pairing->applyPolicy(policy); }
PairCode StorageApp::issuePairCode() { return _pairing->issueCode(); }
std::vector<PendingPairRequest> StorageApp::pendingPairRequests() { return _pairing->pendingRequests(); }
void StorageApp::approvePairRequest(const std::string& requestId) { _pairing->approve(requestId); }
void StorageApp::denyPairRequest(const std::string& requestId) { _pairing->deny(requestId); }

bool StorageApp::pairingOpen() const { return _pairing->openPairing; }
bool StorageApp::pairingPinEnabled() const { return _pairing->pinEnabled(); }

std::vector<Peer> StorageApp::listPeers() const { return _db->peers().list(); }

std::vector<PeerSummary> StorageApp::peerSummaries() const {
    std::vector<PeerSummary> out;
    for (Peer& peer : _db->peers().list()) {
        PeerSummary p;
        const UserBlobSummary summary = _db->blobs().summaryOf(peer.userUuid);
        p.usage = summary.usage;
        p.lastAccess = summary.lastAccess;
        // Moved last, since summaryOf above still needs the peer's userUuid.
        p.peer = std::move(peer);
        out.push_back(std::move(p));
    }
    return out;
}
std::vector<AuditEntry> StorageApp::listAudit() const { return _db->audit().list(); }
std::vector<StoredBlobMetadata> StorageApp::listStoredBlobs() const { return _db->blobs().list(); }
UsageSums StorageApp::globalUsage() const { return _db->blobs().globalUsage(); }
UsageSums StorageApp::peerUsage(const std::string& userUuid) const { return _db->blobs().userUsage(userUuid); }
std::optional<std::int64_t> StorageApp::peerLastAccess(const std::string& userUuid) const {
    return _db->blobs().lastAccessOf(userUuid);
}

std::optional<std::string> StorageApp::blobStoreProblem(Language language) const {
    auto problem = _blobStore->backend().problem();
    if (!problem) return std::nullopt;
    return fillIn(translate("хранилище S3 недоступно: %1", language), {problem->in(language)});
}

std::optional<std::int64_t> StorageApp::relayLastHeard() const {
    return _relay ? _relay->lastHeard() : std::nullopt;
}

std::optional<std::string> StorageApp::relayProblem(Language language) const {
    // There is nothing to explain without an agent, with one whose start failed, or while the
    // connection is up.
    if (!_relay || !_relayActive || _relayConnected) return std::nullopt;
    auto problem = _relay->problem();
    if (!problem) return std::nullopt;
    return problem->in(language);
}

void StorageApp::_startBlobStoreProbe(const asio::any_io_executor& ex) {
    // For other backends the cast gives null, and no probe loop or timer exists.
    auto s3 = std::dynamic_pointer_cast<S3BlobBackend>(_blobStore->sharedBackend());
    if (!s3) return;
    // Ends the wait of a loop left from an earlier start; that loop sees the error code and
    // returns.
    if (_probeTimer) _probeTimer->cancel();
    _probeTimer = std::make_shared<asio::steady_timer>(ex);
    // The loop is a static coroutine that owns the timer and the backend, so it does not need the
    // node to stay alive.
    asio::co_spawn(ex, _probeBlobStore(_probeTimer, std::move(s3)), asio::detached);
}

// While the store is unavailable, asks it again with a growing pause (1 s up
// to a minute), so the status clears without waiting for a phone's request.
Task<void> StorageApp::_probeBlobStore(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<S3BlobBackend> s3) {
    using namespace std::chrono_literals;
    std::chrono::seconds pause = 1s;
    for (;;) {
        // With no problem known, the loop only looks at the backend's flag every 5 seconds and
        // sends nothing. With one, the pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is
        // capped.
        timer->expires_after(s3->problem() ? pause : std::chrono::seconds(5));
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // stopped
        // Read again after the wait, because a request may have cleared the problem meanwhile.
        // This is also where the pause returns to 1 second after a successful retry.
        if (!s3->problem()) {
            pause = 1s;
            continue;
        }
        try {
            auto ensure = [client = s3->client()] { client->ensureBucket(); };
            co_await s3->call(std::move(ensure));
            std::cerr << "object store available again\n";
        } catch (const BlobBackendUnavailable&) {
            pause = std::min<std::chrono::seconds>(pause * 2, 60s);
        }
    }
}

Task<void> StorageApp::start(bool allowRelay) {
    // Awaited before anything else, so that a failed bind leaves without a timer or loop to undo.
    // The next two calls only spawn their loops; start does not wait for them.
    co_await _server->start();
    _emit(node_event::ServerStarted{_server->port()});
    auto ex = co_await asio::this_coro::executor;
    _startGcScheduler(ex);
    _startBlobStoreProbe(ex);
    co_await _startReachability(allowRelay);
}

Task<void> StorageApp::changePort(std::uint16_t port) {
    // Read before the move. A node that is not listening has no relay or announcement to update,
    // and reports no ServerStarted.
    const bool listening = _server->listening();
    co_await _server->moveTo(port);
    if (!listening) co_return;
    std::cerr << "server moved to port " << _server->port() << "\n";
    // The agent is kept and only told the new local port, so the relay connection need not be
    // built again.
    if (_relay) _relay->setLocalPort(_server->port());
    if (_mdnsActive) {
        // The LAN announcement names the port: announced again with the new one.
        co_await _mdns->stop();
        try {
            // A failure here clears the flag and is logged, but the port change itself still
            // counts as done.
            co_await _mdns->start(_keys->fingerprint(), _server->port(), _keys->publicKeyString());
        } catch (const std::exception& e) {
            _mdnsActive = false;
            std::cerr << "LAN advertising unavailable: " << errorText(e) << "\n";
        }
    }
    _emit(node_event::ServerStarted{_server->port()});
}

// Requests are already served while this waits for the advertiser, the relay
// and the registry; none of them can stop the node from serving.
Task<void> StorageApp::_startReachability(bool allowRelay) {
    const int port = _server->port();
    try {
        co_await _mdns->start(_keys->fingerprint(), port, _keys->publicKeyString());
        _mdnsActive = true;
    } catch (const std::exception& e) {
        _mdnsActive = false;
        std::cerr << "LAN advertising unavailable: " << errorText(e) << "\n";
    }
    // When the relay is not allowed, _relay stays null, which is what lets a later
    // allowRelay(true) start it.
    if (allowRelay) co_await _startRelay();
}

Task<void> StorageApp::allowRelay(bool allow) {
    // A stopped node ignores the call; its next start takes the choice as an argument. On a
    // listening node, allowing twice leaves the existing agent alone, and forbidding twice finds
    // nothing to stop.
    if (!_server->listening()) co_return;
    if (allow && !_relay) co_await _startRelay();
    if (!allow) co_await _stopRelay();
}

Task<void> StorageApp::_stopRelay() {
    _relayActive = _discoveryActive = _discoveryRegistered = false;
    // The exchange clears the flag and tells whether it was set, so RelayLost goes out once. If
    // the agent reports the disconnect while it stops, its callback finds the flag already false
    // and returns.
    if (std::exchange(_relayConnected, false)) _emit(node_event::RelayLost{});
    // Moving the pointer out makes _relay null before the wait begins, so status calls during it
    // see no agent. The local keeps the agent alive until its stop has finished.
    if (auto relay = std::move(_relay)) co_await relay->stop();
    if (auto discovery = std::move(_discovery)) co_await discovery->stop();
}

Task<void> StorageApp::_startRelay() {
    // Without relay settings there is no relay, and no discovery either, since the registration
    // announces the relay address.
    if (!_relayConfig) co_return;
    const int port = _server->port();
    const RyxRelayEnvConfig cfg = *_relayConfig;
    auto ex = co_await asio::this_coro::executor;

    _relay = RyxRelayAgent::create(ex, cfg.relayUrl, cfg.storageNodeId, _keys->publicKeyString(), port, *_keys,
                                   [this](bool connected) {
                                       // Repeated reports of the same state are dropped: true,
                                       // true, false gives one RelayConnected and one RelayLost. A
                                       // first report of false gives nothing, as the flag starts
                                       // out false.
                                       if (connected == _relayConnected) return;
                                       _relayConnected = connected;
                                       if (connected)
                                           _emit(node_event::RelayConnected{});
                                       else
                                           _emit(node_event::RelayLost{});
                                   },
                                   _blobStore->tmpDir());
    try {
        co_await _relay->start();
        _relayActive = true;
    } catch (const std::exception& e) {
        // A failed start does not return: the discovery registration below is still tried.
        _relayActive = false;
        std::cerr << "relay agent not started: " << errorText(e) << "\n";
    }

    if (!cfg.isDiscoveryComplete()) co_return;
    // The node advertises the relay origin as its own address.
    auto onHeartbeat = [this](bool accepted, const std::string& error) {
        // Unlike the relay callback, this does not compare with the previous state, so each
        // heartbeat reported here becomes an event.
        _discoveryRegistered = accepted;
        if (accepted)
            _emit(node_event::DiscoveryRegistered{});
        else
            _emit(node_event::DiscoveryFailed{error});
    };
    _discovery = RyxDiscoveryRegister::create(ex, cfg.discoveryUrl, cfg.storageNodeId, cfg.relayUrl,
                                              _keys->publicKeyString(), cfg.discoveryNodeToken, config.version, {},
                                              std::move(onHeartbeat));
    try {
        co_await _discovery->start();
        // The two flags part ways later: a refused heartbeat clears _discoveryRegistered, while
        // _discoveryActive keeps the result of the start until the relay path is stopped.
        _discoveryActive = _discoveryRegistered = true;
        _emit(node_event::DiscoveryRegistered{});
    } catch (const std::exception& e) {
        _discoveryActive = _discoveryRegistered = false;
        std::cerr << "discovery registration failed: " << errorText(e) << "\n";
        _emit(node_event::DiscoveryFailed{"discovery registration failed: " + errorText(e)});
    }
}

void StorageApp::_startGcRun(const asio::any_io_executor& ex) {
    // Counted before the spawn, so a shutdown that begins before the run gets going already waits
    // for it.
    ++_workInFlight;
    asio::co_spawn(ex, _gcRunner->runOnce(), [this](std::exception_ptr e, std::size_t collected) {
        // The handler is called on success and on failure alike, so the count always comes back
        // down. A failed run is recorded with 0 collected and its failure flag set.
        --_workInFlight;
        if (e) std::cerr << "garbage collection failed: " << errorText(e) << "\n";
        _lastCollection = CollectionRun{nowSeconds(), e ? 0 : static_cast<std::int64_t>(collected), e != nullptr};
    });
}

void StorageApp::_startGcScheduler(const asio::any_io_executor& ex) {
    // Only the exact value "1" counts. This run does not depend on the schedule: with an interval
    // of 0 it still takes place, once per start.
    if (const char* v = std::getenv("RYX_GC_ON_START"); v && std::string(v) == "1") _startGcRun(ex);
    const std::int64_t hours = gcIntervalHours();
    // No timer is created here, so gcScheduled stays false.
    if (hours <= 0) return;
    if (_gcTimer) _gcTimer->cancel();
    auto timer = std::make_shared<asio::steady_timer>(ex);
    _gcTimer = timer;
    const auto period = std::chrono::hours(hours);
    // The first run comes one period after start. The loop owns its timer, so
    // a cancelled loop never touches a node that is already gone.
    asio::co_spawn(
        ex,
        [this, timer, period]() -> Task<void> {
            for (;;) {
                timer->expires_after(period);
                boost::system::error_code ec;
                co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                // The run is spawned and not awaited, so the next period is counted from its
                // beginning, however long it takes.
                _startGcRun(co_await asio::this_coro::executor);
            }
        },
        asio::detached);
}

Task<void> StorageApp::stopListening() {
    if (_gcTimer) {
        _gcTimer->cancel();
        // The reset makes gcScheduled false; the loop still holds its own reference to the timer
        // and ends by itself.
        _gcTimer.reset();
    }
    if (auto probe = std::move(_probeTimer)) probe->cancel();
    // Flags first, so that a screen rebuilt during the stop shows them off.
    _mdnsActive = _relayActive = _discoveryActive = _discoveryRegistered = false;
    // _stopRelay below makes the same test, but finds the flag cleared, so RelayLost is not sent
    // twice.
    if (std::exchange(_relayConnected, false)) _emit(node_event::RelayLost{});
    // The announcement and the relay go before the server, so the node stops inviting devices
    // while it can still answer them.
    co_await _mdns->stop();
    co_await _stopRelay();
    // Read before the stop, which would hide it. A second call, such as shutdown after
    // stopListening, therefore sends no ServerStopped.
    const bool wasListening = _server->listening();
    co_await _server->stop();
    if (wasListening) _emit(node_event::ServerStopped{});
}

// The strings are taken by value because the coroutine suspends during a wipe, and references to
// the caller's strings might not last that long.
Task<void> StorageApp::revokePeer(std::string userUuid, bool wipe, std::string auditDetail) {
    if (_closed) throw StateError(translatable("хранилище останавливается"));
    // A wipe waits on locks and the disk; shutdown waits for it in turn.
    ++_workInFlight;
    // The destructor lowers the count on each way out, exceptions included. Without that, a failed
    // wipe would leave the count above zero and shutdown would wait forever.
    struct Done {
        int& n;
        ~Done() { --n; }
    } done{_workInFlight};
    // Revoked before the wipe starts, so that the device cannot add blobs behind the list of
    // hashes read below.
    _db->peers().revoke(userUuid);
    if (wipe) {
        // No request of the device authenticates from here on; uploads already
        // under way check again under their lock before they keep anything.
        for (const std::string& hash : _db->blobs().hashesOf(userUuid)) {
            // The lock covers one blob and is released at the end of each pass, so other work on
            // the store is not held up for the whole wipe.
            auto guard = co_await _blobStore->addressLocks().acquire(BlobStore::lockKey(userUuid, hash));
            _db->blobs().remove(userUuid, hash);
            co_await _db->database().makeDurable();  // the row is gone for good before its file goes
            try {
                co_await _blobStore->remove(userUuid, hash);
            } catch (const InvalidAddressError&) {
                // A row with a malformed address has no file.
            }
        }
        // Comes after the rows are gone, and clears what the loop over known hashes did not reach
        // in the device's folder.
        co_await _blobStore->deleteUserData(userUuid);
    }
    _db->audit().append(nowSeconds(), audit::opRevoke, userUuid, std::nullopt, 0, audit::ok, auditDetail);
    _emit(node_event::DeviceRevoked{userUuid, wipe});
}

Task<void> StorageApp::shutdown() {
    if (_closed) co_return;
    // Set before the first wait: from now on revokePeer refuses new work, and a second shutdown
    // returns at once.
    _closed = true;
    // Also cancels the collection timer, so the count awaited below is not raised again by the
    // schedule.
    co_await stopListening();
    // A collection run or a wipe still under way uses the database: let it finish first.
    if (_workInFlight > 0) {
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // Checks every 10 milliseconds. The wait hands the loop back, which the runs and wipes
        // need in order to finish, as they share it.
        while (_workInFlight > 0) {
            wait.expires_after(std::chrono::milliseconds(10));
            co_await wait.async_wait(asio::use_awaitable);
        }
    }
    // The order matters: closing writes to the folder, so the lock is given up only afterwards.
    co_await _db->database().close();
    // The node is done with its folder: another may open it now.
    _folderLock.reset();
}

}  // namespace vex
