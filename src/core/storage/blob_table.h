#pragma once
// The blobs table of the node's database: one row per (device, hash) with its
// reference count and state ('present' or 'pending_delete'). Node loop only,
// synchronous; statements bind their parameters and throw SqliteError as
// SQLite reports it (after close as well). Reads see the write-behind queue's
// access times (Database::flushed) unless said otherwise.
//
// Usage: userUsage and globalUsage answer from per-device totals kept in
// memory (loaded by one grouped query at construction, kept up to date by
// every write of this class, reloaded when another connection changed the
// file or a transaction of the database was rolled back).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/records.h"
#include "util/clock.h"

namespace vex {

class Database;

class BlobTable {
public:
    explicit BlobTable(Database& db);
    BlobTable(const BlobTable&) = delete;
    BlobTable& operator=(const BlobTable&) = delete;

    // The row's size, whatever its state. Leaves the queue waiting.
    std::optional<BlobStat> stat(const std::string& userUuid, const std::string& hash);
    // A new row with one reference, or one more reference (and 'present'
    // again, with this access time) for an existing row.
    void insert(const std::string& userUuid, const std::string& hash, std::int64_t size, std::int64_t now);
    void touch(const std::string& userUuid, const std::string& hash, std::int64_t now);
    // A download's access time, through the write-behind queue: never writes
    // at once and never fails for the database's sake (a failed flush is
    // logged); throws SqliteError after close.
    void touchLater(const std::string& userUuid, const std::string& hash, std::int64_t now);
    // One reference less; the last one leaves the row pending deletion.
    // Returns the references left (0 for a missing row).
    std::int64_t decrementRef(const std::string& userUuid, const std::string& hash);
    void markPendingDelete(const std::string& userUuid, const std::string& hash);
    // Bytes and files of present, referenced rows, from memory (see above).
    UsageSums userUsage(const std::string& userUuid);
    UsageSums globalUsage();
    // The device's latest access over all its rows; nothing without rows.
    std::optional<std::int64_t> lastAccessOf(const std::string& userUuid);
    // userUsage and lastAccessOf of every user with blob rows, in one
    // grouped query (for the storage snapshot; no query per device).
    std::unordered_map<std::string, UserBlobSummary> summaryByUser();
    // userUsage and lastAccessOf of one device from what is kept in memory:
    // no scan of the blob rows (the latest access is read once per device,
    // after a flush of the queue, and kept current by later writes and
    // queued touches). For snapshots taken after every change.
    UserBlobSummary summaryOf(const std::string& userUuid);
    // The hashes of every row of the user, whatever its state.
    std::vector<std::string> hashesOf(const std::string& userUuid);
    // Removes the row (not the file).
    void remove(const std::string& userUuid, const std::string& hash);
    // Removes every row of the user (not the files), committed with a synced
    // log: the wipe's files go next and their rows must not come back.
    void removeAllOf(const std::string& userUuid);
    // The 500 present rows accessed last, newest first.
    std::vector<StoredBlobMetadata> list();
    // Rows pending deletion, and with ttlDays >= 1 also rows last accessed
    // more than ttlDays days ago; deletes them and returns what was removed.
    std::vector<GcCandidate> collectGarbage(std::int64_t ttlDays);

    // The source of "now" for collectGarbage (tests pin it).
    void setClock(SecondsClock clock) { _clock = std::move(clock); }

private:
    // Usage totals: the size of the row if it counts toward usage (present,
    // positive refcount), and the bookkeeping around a write of one row.
    std::optional<std::int64_t> _countedSize(const std::string& userUuid, const std::string& hash);
    void _account(const std::string& userUuid, std::optional<std::int64_t> before, std::optional<std::int64_t> after);
    void _loadUsage();
    void _reloadUsageIfStale();
    void _accessed(const std::string& userUuid, std::int64_t now);

    Database& _db;
    SecondsClock _clock = nowSeconds;

    // Bytes and files of present, referenced rows per device (see above).
    std::unordered_map<std::string, UsageSums> _usage;
    std::int64_t _usageDataVersion = 0;
    // Set when a transaction of the database was rolled back: the totals may
    // count rows that are not there.
    bool _usageForgotten = false;
    // Latest access per device as the rows and the queue hold it: read on
    // first ask, raised by inserts and touches, forgotten when rows go.
    std::unordered_map<std::string, std::optional<std::int64_t>> _latestAccess;
};

}  // namespace vex
