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

#include <boost/asio/steady_timer.hpp>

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

    // The parts live exactly as long as this object. A rebuild (a new port,
    // folder or blob store) shuts this node down and bootstraps another, so
    // a reference to a part is used within the call that took it and never
    // kept; relay() and discovery() change with every start and stopListening.
    const StorageConfig config;
    StorageKeys& keys() { return *_keys; }
    MetaDb& db() { return *_db; }
    BlobStore& blobStore() { return *_blobStore; }
    PairingManager& pairing() { return *_pairing; }
    RyxServer& server() { return *_server; }
    // Created by start when the relay path is on; cleared by stopListening.
    RyxRelayAgent* relay() const { return _relay.get(); }
    RyxDiscoveryRegister* discovery() const { return _discovery.get(); }

    // Reachability status, set by start and cleared by stopListening.
    bool mdnsActive() const { return _mdnsActive; }
    // The relay agent was started (not necessarily connected).
    bool relayActive() const { return _relayActive; }
    // The relay WebSocket is open and its handshake sent; follows reconnects.
    bool relayConnected() const { return _relayConnected; }
    // The registration at start succeeded.
    bool discoveryActive() const { return _discoveryActive; }
    // The last registration or heartbeat was accepted.
    bool discoveryRegistered() const { return _discoveryRegistered; }
    bool gcScheduled() const { return _gcTimer != nullptr; }
    // "хранилище S3 недоступно: <reason>" while the blobs' object store cannot
    // be reached (the node retries in the background); nullopt otherwise.
    std::optional<std::string> blobStoreProblem() const;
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
    int _workInFlight = 0;  // collection runs and revokes that still use the database
    bool _mdnsActive = false;
    bool _relayActive = false;
    bool _relayConnected = false;
    bool _discoveryActive = false;
    bool _discoveryRegistered = false;
    bool _closed = false;
};

}  // namespace vex
