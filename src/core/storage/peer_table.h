#pragma once
// The peers table of the node's database: one row per paired device, kept
// (revoked = 1) after a revocation. Node loop only, synchronous; statements
// bind their parameters and throw SqliteError as SQLite reports it (after
// close as well). Nothing here is changed by the write-behind queue, so no
// call waits for it (Database::outsideQueue).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"

namespace vex {

class Database;

class PeerTable {
public:
    explicit PeerTable(Database& db) : _db(db) {}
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
    Database& _db;
};

}  // namespace vex
