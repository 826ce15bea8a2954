#pragma once
// The node's metadata database, meta.db in the storage folder: blobs with
// reference counts, paired devices, and an audit log capped at the newest
// 5,000 rows. The file's lifecycle (encryption at rest), durability (group
// commit, log syncs) and the write-behind queue of reads' bookkeeping are the
// Database's (storage/database.h: what a crash or a power loss can lose);
// each table is a class of its own on it. Node loop only.
#include <memory>
#include <string>

#include "storage/audit_log.h"
#include "storage/blob_table.h"
#include "storage/database.h"
#include "storage/peer_table.h"
#include "util/async.h"

namespace vex {

class MetaDb {
public:
    // Opens the database with the tables' schema (Database::open: decrypts
    // or recovers meta.db, creates what is missing; a file of an earlier
    // version gets its usage totals once). Throws what Database::open throws.
    static Task<std::unique_ptr<MetaDb>> open(std::string root);
    MetaDb(const MetaDb&) = delete;
    MetaDb& operator=(const MetaDb&) = delete;

    // Close (Database::close), durability and the queue. The tables throw
    // SqliteError once it is closed.
    Database& database() { return *_database; }
    BlobTable& blobs() { return _blobs; }
    PeerTable& peers() { return _peers; }
    AuditLog& audit() { return _audit; }

private:
    explicit MetaDb(std::unique_ptr<Database> database);

    // First, so that it goes last: the tables use it, and its destruction
    // writes the queue.
    std::unique_ptr<Database> _database;
    BlobTable _blobs;
    PeerTable _peers;
    AuditLog _audit;
};

}  // namespace vex
