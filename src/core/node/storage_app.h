#pragma once
// The composition root of one storage node. bootstrap builds every part in a
// fixed order (the storage folder's lock, key store, identity, database, blob
// store with the adoption of blob files left without a row, pairing, server,
// garbage collector, LAN advertiser, relay settings); start brings it onto
// the network (server, then LAN advertising, relay and discovery, whose
// failures only clear their status flags); stopListening takes it off again
// with the database open; shutdown also closes (and so encrypts) the
// database. Lives on the node loop.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "net/relay_env_config.h"
#include "node/storage_config.h"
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

class StorageApp {
public:
    // Fails with the error of the key store, the identity or the database.
    static Task<std::unique_ptr<StorageApp>> bootstrap(StorageConfig config);
    ~StorageApp();

    // Fails only when the server cannot bind; then no schedule is created.
    Task<void> start(bool allowRelay);
    Task<void> stopListening();
    // stopListening, then close (and encrypt) the database. The object is done afterwards.
    Task<void> shutdown();

    const StorageConfig config;
    StorageKeys& keys() { return *_keys; }
    MetaDb& db() { return *_db; }
    BlobStore& blobStore() { return *_blobStore; }
    PairingManager& pairing() { return *_pairing; }
    RyxServer& server() { return *_server; }
    BlobGcRunner& gcRunner() { return *_gcRunner; }
    RyxMdnsAdvertiser& mdns() { return *_mdns; }
    // Read from the environment once, at bootstrap; absent without a node id.
    const std::optional<RyxRelayEnvConfig>& relayConfig() const { return _relayConfig; }
    // Created by start when the relay path is on; cleared by stopListening.
    RyxRelayAgent* relay() const { return _relay.get(); }
    RyxDiscoveryRegister* discovery() const { return _discovery.get(); }
    static constexpr const char* softwareVersion = "0.0.1";

    // Reachability status, set by start and cleared by stopListening.
    bool mdnsActive() const { return _mdnsActive; }
    bool relayActive() const { return _relayActive; }
    bool discoveryActive() const { return _discoveryActive; }
    bool gcScheduled() const { return _gcTimer != nullptr; }
    // Period of the collection schedule in hours, read from the environment at each start.
    static std::int64_t gcIntervalHours();
    static std::int64_t gcTtlDays();

private:
    StorageApp(StorageConfig config, std::unique_ptr<StorageFolderLock> folderLock, std::unique_ptr<StorageKeys> keys, std::unique_ptr<MetaDb> db,
               std::unique_ptr<BlobStore> blobStore, std::unique_ptr<PairingManager> pairing,
               std::unique_ptr<RyxServer> server, std::unique_ptr<BlobGcRunner> gcRunner,
               std::unique_ptr<RyxMdnsAdvertiser> mdns, std::optional<RyxRelayEnvConfig> relayConfig);
    Task<void> _startReachability(bool allowRelay);
    void _startGcScheduler(const asio::any_io_executor& ex);
    void _startGcRun(const asio::any_io_executor& ex);

    // Released by shutdown once the database is closed, or else last of all.
    std::unique_ptr<StorageFolderLock> _folderLock;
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
    int _gcRunsInFlight = 0;
    bool _mdnsActive = false;
    bool _relayActive = false;
    bool _discoveryActive = false;
    bool _closed = false;
};

}  // namespace vex
