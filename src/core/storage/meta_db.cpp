#include "storage/meta_db.h"

#include "storage/sqlite.h"

namespace vex {

namespace {

// The file's schema, in the order files made by earlier versions hold it.
constexpr const char* kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS blobs ("
    "user_uuid TEXT NOT NULL, "
    "hash TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "last_access INTEGER NOT NULL, "
    "refcount INTEGER NOT NULL DEFAULT 1, "
    "state TEXT NOT NULL DEFAULT 'present', "
    "PRIMARY KEY (user_uuid, hash));",
    "CREATE TABLE IF NOT EXISTS peers ("
    "user_uuid TEXT PRIMARY KEY, "
    "pubkey TEXT NOT NULL, "
    "name TEXT NOT NULL DEFAULT '', "
    "added_at INTEGER NOT NULL, "
    "quota_bytes INTEGER NOT NULL DEFAULT 0, "
    "revoked INTEGER NOT NULL DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS audit_log ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts INTEGER NOT NULL, "
    "op TEXT NOT NULL, "
    "user_uuid TEXT, "
    "hash TEXT, "
    "size INTEGER NOT NULL DEFAULT 0, "
    "result TEXT NOT NULL, "
    "detail TEXT NOT NULL DEFAULT '');",
    "CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_log(ts DESC);",
    "CREATE INDEX IF NOT EXISTS idx_blobs_last_access ON blobs(last_access);",
    "CREATE INDEX IF NOT EXISTS idx_peers_pubkey ON peers(pubkey);",
    // A device's latest access is one step down this index, and its rows
    // (user_uuid = ?) are found through it or the primary key; it replaces
    // the index of user_uuid alone, which every write had to keep too.
    "CREATE INDEX IF NOT EXISTS idx_blobs_user_access ON blobs(user_uuid, last_access);",
    "DROP INDEX IF EXISTS idx_blobs_user;",
    // The rows a collection takes, without a look at the others (there are
    // few of them at any time).
    "CREATE INDEX IF NOT EXISTS idx_blobs_pending ON blobs(refcount, user_uuid, hash) "
    "WHERE state = 'pending_delete';",
};

// Usage per device (present rows with references: BlobTable::userUsage),
// kept by triggers in the transaction of every write of the blob rows. The
// triggers live in the file, so the writes of any connection keep it, an
// older version's too.
constexpr const char* kUsageStatements[] = {
    "CREATE TABLE device_usage ("
    "user_uuid TEXT PRIMARY KEY, "
    "bytes INTEGER NOT NULL, "
    "files INTEGER NOT NULL);",
    "CREATE TRIGGER blobs_usage_insert AFTER INSERT ON blobs "
    "WHEN NEW.refcount > 0 AND NEW.state = 'present' BEGIN "
    "INSERT INTO device_usage (user_uuid, bytes, files) VALUES (NEW.user_uuid, NEW.size, 1) "
    "ON CONFLICT(user_uuid) DO UPDATE SET bytes = bytes + excluded.bytes, files = files + 1; "
    "END;",
    "CREATE TRIGGER blobs_usage_delete AFTER DELETE ON blobs "
    "WHEN OLD.refcount > 0 AND OLD.state = 'present' BEGIN "
    "UPDATE device_usage SET bytes = bytes - OLD.size, files = files - 1 WHERE user_uuid = OLD.user_uuid; "
    "DELETE FROM device_usage WHERE user_uuid = OLD.user_uuid AND files <= 0; "
    "END;",
    // An update is the old row taken away and the new one added; a touch
    // (last_access alone) fires neither.
    "CREATE TRIGGER blobs_usage_update_old AFTER UPDATE OF user_uuid, size, refcount, state ON blobs "
    "WHEN OLD.refcount > 0 AND OLD.state = 'present' BEGIN "
    "UPDATE device_usage SET bytes = bytes - OLD.size, files = files - 1 WHERE user_uuid = OLD.user_uuid; "
    "DELETE FROM device_usage WHERE user_uuid = OLD.user_uuid AND files <= 0; "
    "END;",
    "CREATE TRIGGER blobs_usage_update_new AFTER UPDATE OF user_uuid, size, refcount, state ON blobs "
    "WHEN NEW.refcount > 0 AND NEW.state = 'present' BEGIN "
    "INSERT INTO device_usage (user_uuid, bytes, files) VALUES (NEW.user_uuid, NEW.size, 1) "
    "ON CONFLICT(user_uuid) DO UPDATE SET bytes = bytes + excluded.bytes, files = files + 1; "
    "END;",
    // A file made before the totals were kept gets them from its rows: one
    // scan of the blobs, once per upgrade (the table exists afterwards), not
    // per start.
    "INSERT INTO device_usage (user_uuid, bytes, files) "
    "SELECT user_uuid, SUM(size), COUNT(*) FROM blobs WHERE refcount > 0 AND state = 'present' "
    "GROUP BY user_uuid;",
};

// Adds the usage table, its triggers and its rows in one transaction, unless
// the file has them already.
void addUsageTotals(Database& database) {
    auto& db = database.outsideQueue();
    auto st = db.prepare("SELECT 1 AS present FROM sqlite_master WHERE type = 'table' AND name = 'device_usage';");
    const bool present = st->step();
    st.reset();
    if (present) return;
    database.inTransaction([&] {
        for (const char* sql : kUsageStatements) db.exec(sql);
    });
}

}  // namespace

MetaDb::MetaDb(std::unique_ptr<Database> database)
    : _database(std::move(database)), _blobs(*_database), _peers(*_database), _audit(*_database) {}

Task<std::unique_ptr<MetaDb>> MetaDb::open(std::string root) {
    auto database = co_await Database::open(std::move(root), kSchemaStatements);
    addUsageTotals(*database);
    co_return std::unique_ptr<MetaDb>(new MetaDb(std::move(database)));
}

}  // namespace vex
