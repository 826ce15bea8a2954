#pragma once
// The node's SQLite database file (meta.db, WAL) in the storage folder, with
// what every table shares: the file's lifecycle (open decrypts meta.db.enc
// when a database key exists; close encrypts it again), durability, and the
// write-behind queue of reads' bookkeeping. It knows no table: the schema is
// given at open, the tables (storage/blob_table.h, peer_table.h, audit_log.h)
// run their statements on the connection it hands out. Every call except
// open/close is synchronous and must run on the node loop.
//
// Durability: the connection runs with synchronous=NORMAL, so a commit is
// atomic and consistent but reaches the disk only at the next checkpoint or
// the next sync of the write-ahead log. A write whose answer promises
// durability (a PUT's row and audit row, a DELETE's reference) goes through
// commitDurably() and is answered only after it completed; the rare writes
// whose loss would matter most (a pairing, a revocation, a device's wipe)
// commit with a synced log by themselves (durably()).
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
// Reads' bookkeeping (write-behind queue): writeLater queues a download's
// access time and audit row in memory. The queue is written in one
// transaction at most kFlushDelay after its first entry, when it reaches
// kFlushBatch entries, at close, and before any statement that reads or
// writes what the queue changes: flushed() is the only way to the connection
// for such a statement, so every answer of a table is the one it would be had
// each entry been written at once. After a flush by the timer the log is
// synced off the loop. A crash of the process loses at most the queue (the
// reads of the last kFlushDelay); a power loss at most that and the batch
// whose sync was under way.
//
// Checkpoints: commits never fold the log into meta.db (that syncs files on
// the loop); once the log has grown past a few MiB, a group's sync starts a
// passive checkpoint on the worker pool, one at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "storage/group_commit.h"
#include "util/async.h"
#include "util/bytes.h"

namespace vex::sqlite {
class Connection;
}

namespace vex {

class DiskHeadroom;

class Database {
public:
    // Asks the key store for the database key, decrypts or recovers meta.db,
    // opens it, turns on WAL and runs schema (CREATE ... IF NOT EXISTS
    // statements, in order). A write that fails for lack of space gives up
    // the folder's headroom file and is tried once more (DiskHeadroom).
    static Task<std::unique_ptr<Database>> open(std::string root, std::span<const char* const> schema);
    // Writes the queue, checkpoints the WAL, closes SQLite, and encrypts
    // meta.db when a key exists. Once it has succeeded, later calls do
    // nothing; after a failure it may be called again. Other calls after
    // close throw SqliteError.
    Task<void> close();
    // Writes the queue and closes SQLite without encrypting (a node that
    // never reached close).
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& root() const { return _root; }
    bool hasKey() const { return _key.has_value(); }

    // The connection, for the tables' statements; the only two ways to it.
    // Both throw SqliteError after close. The reference must not be kept
    // beyond the call that asked for it.
    //
    // For a statement that reads or writes what the queue changes (access
    // times, audit rows, or rows whose order or presence they depend on):
    // writes the queue first.
    sqlite::Connection& flushed();
    // For a statement on what no queued write changes (peers; a blob's size,
    // references and state). Leaves the queue waiting.
    sqlite::Connection& outsideQueue();
    // PRAGMA data_version of the connection: it moves only when another
    // connection committed to the file, so a table that keeps totals of its
    // rows in memory can tell when they are stale.
    std::int64_t dataVersion();

    // Runs write in a transaction of its own, or in the one already open (a
    // group's); the statements of write throw as they would alone.
    void inTransaction(const std::function<void()>& write);
    // Runs a write that commits with a synced log (synchronous=FULL for it).
    // Throws a StateError once a flush of the log has failed (see makeDurable).
    void durably(const std::function<void()>& write);

    // The durable point of a write (see Group commit above): runs write on the
    // loop inside its group's transaction, then completes once the group's log
    // sync is done. write calls the synchronous operations of the tables
    // (except those that commit durably() by themselves, and collectGarbage);
    // it must not co_await. Throws the group's error, which is also every
    // other caller's of the group.
    Task<void> commitDurably(std::function<void()> write);
    // The same without a write: everything committed before the call is on
    // disk when it returns.
    //
    // Once a flush of the log has failed, both (and durably()) fail with a
    // StateError until the node restarts, and one log line says so: the
    // kernel may have dropped the log's unwritten pages while later flushes
    // report success, so nothing committed since can be promised.
    Task<void> makeDurable();
    // Called, without touching the database, when a transaction of the
    // database's own (a group's, a flush of the queue, inTransaction's) was
    // rolled back: a table that keeps totals of its rows in memory forgets
    // them here. Must not throw; not called after the tables are gone
    // (destruction).
    void onRollback(std::function<void()> forget);

    // A write of reads' bookkeeping, run at the next flush of the queue with
    // the connection. It may run after the table that queued it is gone (at
    // destruction), so it holds its values and touches nothing else. One
    // queued under the key of one still waiting replaces it in its place (the
    // later access wins, as two updates in order would); without a key it is
    // appended. Never writes at once and never fails for the database's sake;
    // throws SqliteError after close.
    using QueuedWrite = std::function<void(sqlite::Connection&)>;
    void writeLater(QueuedWrite write, std::string key = {});
    // A write run once after the writes of the next flush, however often it
    // is asked for under key before (an audit trim); not an entry of the
    // queue. Asked for before the writes it follows. Same rules as writeLater.
    void afterNextFlush(std::string key, QueuedWrite write);
    // Writes the queue now in one transaction, in order. A failure is logged
    // ("download bookkeeping failed: ") and drops the queue.
    void flushPending();

    static constexpr std::chrono::milliseconds kFlushDelay{200};
    // A full queue is written at once: a flush of this many rows (with its
    // trim) takes a few milliseconds of the loop, not more.
    static constexpr std::size_t kFlushBatch = 512;

    // Makes the database's headroom file again if it was given up and there is
    // room now (see DiskHeadroom). Called after space was freed.
    void regainHeadroom();

private:
    Database(std::unique_ptr<sqlite::Connection> db, std::string root, std::optional<Bytes> key,
             std::unique_ptr<DiskHeadroom> headroom, asio::any_io_executor executor);
    void _requireOpen() const;
    void _queued();
    void _rolledBack();
    void _checkpointWal();
    // One group of commitDurably: its writes in one transaction.
    void _writeGroup(const std::vector<GroupCommit::Write>& writes);
    // A group's sync of the log; then, if the log has grown large, a
    // checkpoint in the background. (Static: the object may go meanwhile.)
    static Task<void> _syncGroup(Database* self, std::weak_ptr<bool> alive, std::shared_ptr<bool> logLost);
    void _checkpointInBackground(const std::filesystem::path& plainPath);

    std::unique_ptr<sqlite::Connection> _db;
    std::string _root;
    std::optional<Bytes> _key;
    std::unique_ptr<DiskHeadroom> _headroom;
    bool _closed = false;
    // Set for good once a flush of the write-ahead log failed (see
    // makeDurable); shared with the flushes in flight.
    std::shared_ptr<bool> _logLost = std::make_shared<bool>(false);
    std::vector<std::function<void()>> _rollbackListeners;

    // The queue of reads' bookkeeping, in order, with the keyed entries
    // indexed, and what runs after it. Written by writeLater and
    // afterNextFlush, emptied by flushPending, all on the node loop.
    std::vector<QueuedWrite> _pending;
    std::unordered_map<std::string, std::size_t> _pendingByKey;
    std::vector<std::pair<std::string, QueuedWrite>> _afterFlush;
    asio::steady_timer _flushTimer;
    bool _flushArmed = false;
    // Expires with this object, so that a timer completion queued before the
    // destructor does not touch it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    // The background checkpoint, if one was started (see open).
    std::optional<StartedJob> _checkpoint;
    // Last, so that it goes first: a group in flight fails instead of
    // touching what is already gone.
    GroupCommit _commits;
};

}  // namespace vex
