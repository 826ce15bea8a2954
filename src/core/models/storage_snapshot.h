#pragma once
// Everything a front end shows of the node, as one plain value. The storage
// service takes it on the node loop in one call (StorageService::snapshot);
// a front end on another thread copies it across and never touches a core
// object. A default-constructed snapshot is the state before init.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"
#include "models/pairing_records.h"
#include "models/app_settings.h"
#include "models/server_traffic.h"

namespace vex {

// Which top-level screen is shown.
enum class StorageUiPhase { loading, onboarding, ready, error };

// One paired, unrevoked device with what it stores and when it was last seen.
struct PeerSummary {
    Peer peer;
    UsageSums usage;
    std::optional<std::int64_t> lastAccess;
};

struct StorageSnapshot {
    StorageUiPhase phase = StorageUiPhase::loading;
    std::optional<std::string> errorMessage;  // the failure behind the error phase, as a person reads it
    std::optional<int> unavailablePort;       // the port the server could not listen on, when that is the cause
    bool keysUnavailable = false;             // the cause is the folder's data without its keys
    AppSettings settings = AppSettings::defaults();

    bool hasNode = false;        // a node is assembled (it may be stopped)
    bool serverRunning = false;  // the node listens
    bool showPairingAfterOnboarding = false;
    std::optional<PairCode> activePairCode;

    std::vector<PeerSummary> peers;                  // listPeers order
    std::vector<PendingPairRequest> pendingRequests;  // newest first
    UsageSums usage;                                 // all devices

    int port = 0;             // listenPort: bound port, configured port, or the settings' port
    std::string root;         // the node's folder, else the settings' folder, else empty
    std::optional<std::string> fingerprint;
    std::optional<std::string> storagePubkey;

    // Reachability; all false without a node.
    bool mdnsActive = false;           // LAN advertising is announced
    bool relayActive = false;          // the relay agent was started
    bool relayConnected = false;       // the relay WebSocket is open and handshaken
    std::optional<std::int64_t> relayLastHeard;  // Unix seconds of the relay's last bytes, a pong included
    std::optional<std::string> relayProblem;     // why a started relay is not connected ("реле не отвечает", …)
    bool discoveryRegistered = false;  // the last registration or heartbeat succeeded
    bool discoveryActive = false;      // the registration when the node started succeeded
    // "хранилище S3 недоступно: <reason>" while the blobs' object store cannot be reached.
    std::optional<std::string> blobStoreProblem;

    // Since the node was assembled: the storage server's answers and the newest collection run.
    ServerTraffic serverTraffic;
    std::optional<CollectionRun> lastCollection;

    // What the running node's pairing applies (false without a node).
    bool pairingOpen = false;        // any valid code pairs
    bool pairingPinEnabled = false;  // a correct PIN pairs
};

}  // namespace vex
