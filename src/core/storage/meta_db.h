#pragma once
// The node's single SQLite database (meta.db, WAL) in the storage folder:
// blobs with reference counts, paired devices, and an audit log capped at the
// newest 5,000 rows. open decrypts meta.db.enc when a database key exists;
// close encrypts it again. Every call except open/close is synchronous and
// must run on the node loop; every statement binds its parameters.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/records.h"
#include "util/async.h"
#include "util/bytes.h"
#include "util/clock.h"

namespace vex::sqlite {
class Connection;
}

namespace vex {

class MetaDb {
public:
    // Asks the key store for the database key, decrypts or recovers meta.db,
    // opens it, turns on WAL and creates the schema if missing.
    static Task<std::unique_ptr<MetaDb>> open(std::string root);
    // Checkpoints the WAL, closes SQLite, and encrypts meta.db when a key exists.
    // Once it has succeeded, later calls do nothing; after a failure it may be
    // called again. Other calls after close throw SqliteError.
    Task<void> close();
    // Closes SQLite without encrypting (a node that never reached close).
    ~MetaDb();

    const std::string& root() const { return _root; }
    bool hasKey() const { return _key.has_value(); }

    std::optional<BlobStat> statBlob(const std::string& userUuid, const std::string& hash);
    void insertBlob(const std::string& userUuid, const std::string& hash, std::int64_t size, std::int64_t now);
    void touchBlob(const std::string& userUuid, const std::string& hash, std::int64_t now);
    std::int64_t decrementRef(const std::string& userUuid, const std::string& hash);
    void markBlobPendingDelete(const std::string& userUuid, const std::string& hash);
    UsageSums userUsage(const std::string& userUuid);
    UsageSums globalUsage();
    std::optional<std::int64_t> peerQuota(const std::string& userUuid);
    std::optional<std::int64_t> peerLastAccess(const std::string& userUuid);
    // userUsage and peerLastAccess of every user with blob rows, in one
    // grouped query (for the storage snapshot; no query per device).
    std::unordered_map<std::string, UserBlobSummary> blobSummaryByUser();
    // The hashes of every row of the user, whatever its state.
    std::vector<std::string> blobHashesOf(const std::string& userUuid);
    // Removes the row (not the file).
    void deleteBlob(const std::string& userUuid, const std::string& hash);
    bool isPairedIdentity(const std::string& userUuid, const std::string& pubkey);
    void upsertPeer(const Peer& peer);
    void revokePeer(const std::string& userUuid);
    void deleteUserBlobs(const std::string& userUuid);
    std::vector<Peer> listPeers();
    std::vector<StoredBlobMetadata> listBlobs();
    std::vector<AuditEntry> listAudit();
    void appendAudit(std::int64_t ts, const std::string& op, const std::optional<std::string>& userUuid,
                     const std::optional<std::string>& hash, std::int64_t size, const std::string& result,
                     const std::string& detail = "");
    // Rows pending deletion, and with ttlDays >= 1 also rows last accessed
    // more than ttlDays days ago; deletes them and returns what was removed.
    std::vector<GcCandidate> collectGarbage(std::int64_t ttlDays);

    // The source of "now" for collectGarbage (tests pin it).
    void setClock(SecondsClock clock) { _clock = std::move(clock); }

private:
    MetaDb(std::unique_ptr<sqlite::Connection> db, std::string root, std::optional<Bytes> key);
    std::unique_ptr<sqlite::Connection> _db;
    std::string _root;
    std::optional<Bytes> _key;
    SecondsClock _clock = nowSeconds;
    bool _closed = false;
};

}  // namespace vex
