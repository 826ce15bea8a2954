#pragma once
// The node's single SQLite database (meta.db, WAL) in the storage folder:
// blobs with reference counts, paired devices, and an audit log capped at the
// newest 5,000 rows. open decrypts meta.db.enc when a database key exists;
// close encrypts it again. Every call except open/close is synchronous and
// must run on the node loop; every statement binds its parameters.
//
// Durability: the connection runs with synchronous=NORMAL, so a commit is
// atomic and consistent but reaches the disk only at the next checkpoint or
// the next sync of the write-ahead log. A write whose answer promises
// durability (a PUT's row and audit row, a DELETE's reference) goes through
// commitDurably() and is answered only after it completed; the rare writes
// whose loss would matter most (upsertPeer, revokePeer, deleteUserBlobs)
// commit with a synced log by themselves.
//
// Group commit (commitDurably, GroupCommit): the writes that arrive while one
// log sync is under way are run together, in order, in one transaction as
// soon as it is done, and made durable by one more sync of the log (off the
// loop, on a thread of its own, so that it never waits behind the uploads'
// file flushes). A write alone starts at once and costs what it did without the
// group: one commit, one sync. When commitDurably returns, the write and
// everything committed before it are in the log on disk. When the group's
// transaction fails, nothing of the group is kept and every call of the group
// throws; when its sync fails, every call throws (the rows are committed but
// may not be on disk). No caller of a failed group may answer as if it were
// stored.
//
// Reads' bookkeeping (group commit): touchBlobLater and appendAuditLater queue
// a download's access time and audit row in memory. The queue is written in
// one transaction (followed by one audit trim) at most kFlushDelay after its
// first entry, when it reaches kFlushBatch entries, at close, and before any
// call that reads or writes what the queue changes, so every answer of this
// class is the one it would be had each entry been written at once. After a
// flush by the timer the log is synced off the loop. A crash of the process
// loses at most the queue (the reads of the last kFlushDelay); a power loss
// at most that and the batch whose sync was under way.
//
// Checkpoints: commits never fold the log into meta.db (that syncs files on
// the loop); once the log has grown past a few MiB, a group's sync starts a
// passive checkpoint on the worker pool, one at a time.
//
// Usage: userUsage and globalUsage answer from per-device totals kept in
// memory (loaded by one grouped query at open, kept up to date by every write
// of this class, reloaded when another connection changed the file).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "models/records.h"
#include "storage/group_commit.h"
#include "util/async.h"
#include "util/bytes.h"
#include "util/clock.h"

namespace vex::sqlite {
class Connection;
}

namespace vex {

class DiskHeadroom;

class MetaDb {
public:
    // Asks the key store for the database key, decrypts or recovers meta.db,
    // opens it, turns on WAL and creates the schema if missing. A write that
    // fails for lack of space gives up the folder's headroom file and is
    // tried once more (DiskHeadroom).
    static Task<std::unique_ptr<MetaDb>> open(std::string root);
    // Checkpoints the WAL, closes SQLite, and encrypts meta.db when a key exists.
    // Once it has succeeded, later calls do nothing; after a failure it may be
    // called again. Other calls after close throw SqliteError.
    Task<void> close();
    // Closes SQLite without encrypting (a node that never reached close).
    ~MetaDb();

    const std::string& root() const { return _root; }
    bool hasKey() const { return _key.has_value(); }

    // Queue reads' bookkeeping (see above). They never write at once and
    // never fail for the database's sake; a failed flush is logged.
    void touchBlobLater(const std::string& userUuid, const std::string& hash, std::int64_t now);
    void appendAuditLater(std::int64_t ts, const std::string& op, const std::optional<std::string>& userUuid,
                          const std::optional<std::string>& hash, std::int64_t size, const std::string& result,
                          const std::string& detail = "");
    // Writes the queue now in one transaction, then trims the audit log. A
    // failure is logged ("download bookkeeping failed: ") and drops the queue.
    void flushPending();
    // The durable point of a write (see Group commit above): runs write on the
    // loop inside its group's transaction, then completes once the group's log
    // sync is done. write calls the synchronous operations of this class
    // (except upsertPeer, revokePeer, deleteUserBlobs, collectGarbage); it must
    // not co_await. Throws the group's error, which is also every other
    // caller's of the group.
    Task<void> commitDurably(std::function<void()> write);
    // The same without a write: everything committed before the call is on
    // disk when it returns.
    //
    // Once a flush of the log has failed, both (and the durable writes of
    // upsertPeer, revokePeer, deleteUserBlobs) fail with a StateError until
    // the node restarts, and one log line says so: the kernel may have dropped
    // the log's unwritten pages while later flushes report success, so
    // nothing committed since can be promised.
    Task<void> makeDurable();

    static constexpr std::chrono::milliseconds kFlushDelay{200};
    // A full queue is written at once: a flush of this many rows (with its
    // trim) takes a few milliseconds of the loop, not more.
    static constexpr std::size_t kFlushBatch = 512;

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
    // userUsage and peerLastAccess of one device from what is kept in memory:
    // no scan of the blob rows (the latest access is read once per device and
    // kept current by later writes) and no flush of the queue. For snapshots
    // taken after every change.
    UserBlobSummary blobSummaryOf(const std::string& userUuid);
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

    // Makes the database's headroom file again if it was given up and there is
    // room now (see DiskHeadroom). Called after space was freed.
    void regainHeadroom();

    // The source of "now" for collectGarbage (tests pin it).
    void setClock(SecondsClock clock) { _clock = std::move(clock); }

private:
    struct PendingTouch {
        std::string userUuid;
        std::string hash;
        std::int64_t now;
    };
    struct PendingAudit {
        std::int64_t ts;
        std::string op;
        std::optional<std::string> userUuid;
        std::optional<std::string> hash;
        std::int64_t size;
        std::string result;
        std::string detail;
    };

    MetaDb(std::unique_ptr<sqlite::Connection> db, std::string root, std::optional<Bytes> key,
           std::unique_ptr<DiskHeadroom> headroom, asio::any_io_executor executor);
    void _requireOpen() const;
    void _queued();
    void _insertAudit(const PendingAudit& a);
    void _trimAudit();
    void _updateLastAccess(const std::string& userUuid, const std::string& hash, std::int64_t now);
    // Usage totals: the size of the row if it counts toward usage (present,
    // positive refcount), and the bookkeeping around a write of one row.
    std::optional<std::int64_t> _countedSize(const std::string& userUuid, const std::string& hash);
    void _account(const std::string& userUuid, std::optional<std::int64_t> before, std::optional<std::int64_t> after);
    void _loadUsage();
    void _reloadUsageIfChangedElsewhere();
    std::int64_t _dataVersion();
    void _checkpointWal();
    // Runs a write that commits with a synced log (synchronous=FULL for it).
    void _durably(const std::function<void()>& write);
    // Runs write in a transaction of its own, or in the one already open (a group's).
    void _inTransaction(const std::function<void()>& write);
    // One group of commitDurably: its writes in one transaction.
    void _writeGroup(const std::vector<GroupCommit::Write>& writes);
    // A group's sync of the log; then, if the log has grown large, a
    // checkpoint in the background. (Static: the object may go meanwhile.)
    static Task<void> _syncGroup(MetaDb* self, std::weak_ptr<bool> alive, std::shared_ptr<bool> logLost);
    void _checkpointInBackground(const std::filesystem::path& plainPath);

    std::unique_ptr<sqlite::Connection> _db;
    std::string _root;
    std::optional<Bytes> _key;
    std::unique_ptr<DiskHeadroom> _headroom;
    SecondsClock _clock = nowSeconds;
    bool _closed = false;
    // Set for good once a flush of the write-ahead log failed (see
    // makeDurable); shared with the flushes in flight.
    std::shared_ptr<bool> _logLost = std::make_shared<bool>(false);

    // The queue of reads' bookkeeping; touches of one blob collapse into the
    // last one. Written by the *Later calls, emptied by flushPending, all on
    // the node loop.
    std::unordered_map<std::string, PendingTouch> _pendingTouches;
    std::vector<PendingAudit> _pendingAudit;
    asio::steady_timer _flushTimer;
    bool _flushArmed = false;
    // Expires with this object, so that a timer completion queued before the
    // destructor does not touch it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    // Bytes and files of present, referenced rows per device (see above).
    std::unordered_map<std::string, UsageSums> _usage;
    std::int64_t _usageDataVersion = 0;
    // Latest access per device as the rows hold it (queue not included):
    // read on first ask, raised by inserts and touches, forgotten when rows go.
    std::unordered_map<std::string, std::optional<std::int64_t>> _latestAccess;
    void _accessed(const std::string& userUuid, std::int64_t now);

    // The background checkpoint, if one was started (see open).
    std::optional<StartedJob> _checkpoint;
    // Last, so that it goes first: a group in flight fails instead of
    // touching what is already gone.
    GroupCommit _commits;
};

}  // namespace vex
