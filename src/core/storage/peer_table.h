#pragma once
// The peers table of the node's database: one row per paired device, kept
// (revoked = 1) after a revocation. Node loop only, synchronous; statements
// bind their parameters and throw SqliteError as SQLite reports it (after
// close as well). Nothing here is changed by the write-behind queue, so no
// call waits for it (Database::outsideQueue).
//
// Every signed request asks whether its device is paired, and a read of its
// own would cost the loop a read transaction (a few lock calls) each time:
// the paired devices are read once and kept. Only this class changes the
// table while the node runs; after a change (whether or not it went through)
// or a rolled-back transaction of the database's own, they are read again.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/records.h"

namespace vex {

class Database;

class PeerTable {
public:
    explicit PeerTable(Database& db);
    PeerTable(const PeerTable&) = delete;
    PeerTable& operator=(const PeerTable&) = delete;

    // The quota of a paired (not revoked) device; nothing for any other.
    std::optional<std::int64_t> quota(const std::string& userUuid);
    bool isPairedIdentity(const std::string& userUuid, const std::string& pubkey);
    // A new pairing, or a repairing: the key, name and quota are replaced and
    // the device is no longer revoked; its first pairing time stays.
    // Committed with a synced log (Database::durably): a pairing that the
    // phone was told about survives a power loss.
    void upsert(const Peer& peer);
    // Marks the device revoked, committed with a synced log.
    void revoke(const std::string& userUuid);
    // Paired devices, the latest pairing first.
    std::vector<Peer> list();

private:
    struct Paired {
        std::string pubkey;
        std::int64_t quotaBytes = 0;
    };
    // The paired (not revoked) devices by id, read at the first call after a change.
    const std::unordered_map<std::string, Paired>& _paired();

    Database& _db;
    std::optional<std::unordered_map<std::string, Paired>> _pairedCache;
};

}  // namespace vex
