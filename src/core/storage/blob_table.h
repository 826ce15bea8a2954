#pragma once
// The blobs table of the node's database: one row per (device, hash) with its
// reference count and state ('present' or 'pending_delete'). Node loop only,
// synchronous; statements bind their parameters and throw SqliteError as
// SQLite reports it (after close as well). Reads see the write-behind queue's
// access times (Database::flushed) unless said otherwise.
//
// Usage: userUsage and globalUsage answer from the device_usage table, one
// row per device, which triggers in the file keep in the transaction of every
// write of the blob rows (whoever writes them): reading it never scans the
// blobs. Every statement on a request's path goes through an index
// (tests/unit/meta_db_query_plan_test.cpp).
#include <cstddef>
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
    // Bytes and files of present, referenced rows (see above).
    UsageSums userUsage(const std::string& userUuid);
    UsageSums globalUsage();
    // The device's latest access over all its rows; nothing without rows.
    std::optional<std::int64_t> lastAccessOf(const std::string& userUuid);
    // userUsage and lastAccessOf of every user with blob rows, in one
    // grouped query over every row: what summaryOf must agree with, not for
    // the node loop.
    std::unordered_map<std::string, UserBlobSummary> summaryByUser();
    // userUsage and lastAccessOf of one device without a scan of the blob
    // rows (the latest access is read once per device, after a flush of the
    // queue, and kept current by later writes and queued touches). For
    // snapshots taken after every change.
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
    // more than ttlDays days ago: deletes at most limit of them (pending ones
    // first) in one transaction and returns what was removed. Fewer than
    // limit returned: no such row is left. Both kinds are found through an
    // index, so a step costs what its rows cost, not what the table holds.
    std::vector<GcCandidate> collectGarbage(std::int64_t ttlDays, std::size_t limit = kGcStep);
    static constexpr std::size_t kGcStep = 500;

    // The source of "now" for collectGarbage (tests pin it).
    void setClock(SecondsClock clock) { _clock = std::move(clock); }

private:
    void _accessed(const std::string& userUuid, std::int64_t now);
    // Forgets the latest accesses when another connection committed to the
    // file since they were read.
    void _forgetAccessesIfStale();

    Database& _db;
    SecondsClock _clock = nowSeconds;

    // Latest access per device as the rows and the queue hold it: read on
    // first ask, raised by inserts and touches, forgotten when rows go, when
    // a transaction of the database was rolled back (it may have raised
    // them) and when another connection changed the file.
    std::unordered_map<std::string, std::optional<std::int64_t>> _latestAccess;
    std::int64_t _accessDataVersion = 0;
};

}  // namespace vex
