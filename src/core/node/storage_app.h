#pragma once
// The composition root of one storage node. bootstrap builds every part in a
// fixed order (the storage folder's lock, key store, identity, database, blob
// store with the adoption of blob files left without a row, pairing, server,
// garbage collector, LAN advertiser, relay settings); start brings it onto
// the network (server, then LAN advertising, relay and discovery, whose
// failures only clear their status flags); stopListening takes it off again
// with the database open; shutdown also closes (and so encrypts) the
// database. Its one user is the storage service.
//
// Threading: every call, and every use of the parts it hands out, on the node
// loop. Events: what changes on the node without the service asking (a phone
// pairs, uploads or revokes itself, the relay connects or drops, a discovery
// heartbeat fails, the server starts or stops) goes to the sink given to
// bootstrap, which queues it; nothing here delivers an event itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "models/pairing_records.h"
#include "models/records.h"
#include "models/server_traffic.h"
#include "models/storage_snapshot.h"
#include "net/relay_env_config.h"
#include "node/storage_config.h"
#include "models/node_events.h"
#include "util/async.h"

namespace vex {

class StorageKeys;
class MetaDb;
class BlobStore;
class PairingManager;
class RyxServer;
class BlobGcRunner;
class RyxMdnsAdvertiser;
class RyxRelayAgent;
class RyxDiscoveryRegister;
class StorageFolderLock;
class S3BlobBackend;
struct PairingPolicy;

class StorageApp {
public:
    // Fails with the error of the key store, the identity or the database;
    // nothing is left open then. events may be empty (no one listens).
    static Task<std::unique_ptr<StorageApp>> bootstrap(StorageConfig config, NodeEventSink events = {});
    ~StorageApp();

    // Fails only when the server cannot bind; then no schedule is created and
    // the node stays as it was (built or paused). Posts ServerStarted, then
    // the outcome of relay and discovery as they happen.
    Task<void> start(bool allowRelay);
    // The server listens on port from now on, and nothing else restarts: the
    // new port is bound before the old one closes, requests under way on the
    // old one finish, the relay forwards to the new one and the LAN
    // announcement is renewed. A port that cannot be bound throws
    // boost::system::system_error and changes nothing. A stopped node only
    // keeps the port for its next start. Posts ServerStarted when it moved.
    Task<void> changePort(std::uint16_t port);
    // Starts or stops the relay agent and the discovery registration of a
    // listening node (local network only off or on); the server goes on.
    Task<void> allowRelay(bool allow);
    // Posts ServerStopped once the server is closed. Does not fail.
    Task<void> stopListening();
    // stopListening, then close (and encrypt) the database. The object is done afterwards.
    Task<void> shutdown();

    // Revokes the device and appends its "REVOKE" audit row with the given
    // detail. With wipe, each of its blobs goes (row and file) under the same
    // per-address lock as uploads, deletes and collection, then its folder.
    // Posts DeviceRevoked. A file error ends the wipe and reaches the caller;
    // the device stays revoked. StateError once shutdown has begun; a shutdown
    // that begins during a wipe waits for it to end.
    Task<void> revokePeer(std::string userUuid, bool wipe, std::string auditDetail);

    const StorageConfig config;

    // The node's identity (storage_keys.h) and the port its server listens on
    // (or will: the configured one before start).
    std::string fingerprint() const;
    std::string storagePubkey() const;
    int port() const;
    // The server's answers since this node was assembled, and its newest collection run.
    const ServerTraffic& serverTraffic() const;
    std::optional<CollectionRun> lastCollection() const { return _lastCollection; }

    // Pairing (pairing_manager.h): the rules, codes and waiting requests.
    // approve and deny throw PairRequestGone for a request that no longer waits.
    void applyPairingPolicy(const PairingPolicy& policy);
    PairCode issuePairCode();
    std::vector<PendingPairRequest> pendingPairRequests();
    void approvePairRequest(const std::string& requestId);
    void denyPairRequest(const std::string& requestId);
    bool pairingOpen() const;        // any valid code pairs
    bool pairingPinEnabled() const;  // a correct PIN pairs

    // What the database holds.
    std::vector<Peer> listPeers() const;
    // Each paired device with its usage and last access, from the totals the
    // database keeps in memory (no scan of the blobs).
    std::vector<PeerSummary> peerSummaries() const;
    std::vector<AuditEntry> listAudit() const;
    std::vector<StoredBlobMetadata> listStoredBlobs() const;
    UsageSums globalUsage() const;
    UsageSums peerUsage(const std::string& userUuid) const;
    std::optional<std::int64_t> peerLastAccess(const std::string& userUuid) const;

    // The parts themselves, for tests and the test harness only: the program
    // drives the node through the operations above. A rebuild (a new port,
    // folder or blob store) shuts this node down and bootstraps another, so
    // a reference to a part is never kept.
    StorageKeys& keysForTesting() { return *_keys; }
    MetaDb& dbForTesting() { return *_db; }
    BlobStore& blobStoreForTesting() { return *_blobStore; }
    PairingManager& pairingForTesting() { return *_pairing; }
    RyxServer& serverForTesting() { return *_server; }
    // Created by start when the relay path is on; cleared by stopListening.
    RyxRelayAgent* relayForTesting() const { return _relay.get(); }
    RyxDiscoveryRegister* discoveryForTesting() const { return _discovery.get(); }

    // Reachability status, set by start and cleared by stopListening.
    bool mdnsActive() const { return _mdnsActive; }
    // The relay agent was started (not necessarily connected).
    bool relayActive() const { return _relayActive; }
    // The relay WebSocket is open and its handshake sent; follows reconnects.
    bool relayConnected() const { return _relayConnected; }
    // When the relay was last heard from (Unix seconds); absent without a
    // relay agent or before its first connection.
    std::optional<std::int64_t> relayLastHeard() const;
    // Why a started relay agent has no connection (RyxRelayAgent::problem),
    // in that language; absent while connected or without an agent.
    std::optional<std::string> relayProblem(Language language = currentLanguage()) const;
    // The registration at start succeeded.
    bool discoveryActive() const { return _discoveryActive; }
    // The last registration or heartbeat was accepted.
    bool discoveryRegistered() const { return _discoveryRegistered; }
    bool gcScheduled() const { return _gcTimer != nullptr; }
    // "хранилище S3 недоступно: <reason>" while the blobs' object store cannot
    // be reached (the node retries in the background); nullopt otherwise.
    std::optional<std::string> blobStoreProblem(Language language = currentLanguage()) const;
    // The blob store for the configured backend (the S3 secret from the
    // keychain; StateError when it is missing). A bucket that cannot be
    // reached is reported and tried again later, not an error.
    static Task<std::unique_ptr<BlobStore>> makeBlobStore(const StorageConfig& config);
    // Period of the collection schedule in hours, read from the environment at each start.
    static std::int64_t gcIntervalHours();
    static std::int64_t gcTtlDays();

private:
    class ServerEvents;
    StorageApp(StorageConfig config, NodeEventSink events, std::unique_ptr<ServerEvents> serverEvents,
               std::unique_ptr<StorageFolderLock> folderLock, std::unique_ptr<StorageKeys> keys,
               std::unique_ptr<MetaDb> db, std::unique_ptr<BlobStore> blobStore,
               std::unique_ptr<PairingManager> pairing, std::unique_ptr<RyxServer> server,
               std::unique_ptr<BlobGcRunner> gcRunner, std::unique_ptr<RyxMdnsAdvertiser> mdns,
               std::optional<RyxRelayEnvConfig> relayConfig);
    void _emit(NodeEvent event) const;
    Task<void> _startReachability(bool allowRelay);
    Task<void> _startRelay();
    Task<void> _stopRelay();
    void _startGcScheduler(const asio::any_io_executor& ex);
    void _startGcRun(const asio::any_io_executor& ex);
    void _startBlobStoreProbe(const asio::any_io_executor& ex);
    static Task<void> _probeBlobStore(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<S3BlobBackend> s3);

    // Released by shutdown once the database is closed, or else after the parts below.
    std::unique_ptr<StorageFolderLock> _folderLock;
    NodeEventSink _events;
    std::unique_ptr<ServerEvents> _serverEvents;
    std::unique_ptr<StorageKeys> _keys;
    std::unique_ptr<MetaDb> _db;
    std::unique_ptr<BlobStore> _blobStore;
    std::unique_ptr<PairingManager> _pairing;
    std::unique_ptr<RyxServer> _server;
    std::unique_ptr<BlobGcRunner> _gcRunner;
    std::unique_ptr<RyxMdnsAdvertiser> _mdns;
    std::optional<RyxRelayEnvConfig> _relayConfig;
    std::shared_ptr<RyxRelayAgent> _relay;
    std::shared_ptr<RyxDiscoveryRegister> _discovery;
    std::shared_ptr<asio::steady_timer> _gcTimer;
    std::shared_ptr<asio::steady_timer> _probeTimer;  // S3 backend only, while listening
    std::optional<CollectionRun> _lastCollection;
    int _workInFlight = 0;  // collection runs and revokes that still use the database
    bool _mdnsActive = false;
    bool _relayActive = false;
    bool _relayConnected = false;
    bool _discoveryActive = false;
    bool _discoveryRegistered = false;
    bool _closed = false;
};

}  // namespace vex
