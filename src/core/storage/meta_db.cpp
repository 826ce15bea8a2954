#include "storage/meta_db.h"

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
    "CREATE INDEX IF NOT EXISTS idx_blobs_user ON blobs(user_uuid);",
    "CREATE INDEX IF NOT EXISTS idx_peers_pubkey ON peers(pubkey);",
};

}  // namespace

MetaDb::MetaDb(std::unique_ptr<Database> database)
    : _database(std::move(database)), _blobs(*_database), _peers(*_database), _audit(*_database) {}

Task<std::unique_ptr<MetaDb>> MetaDb::open(std::string root) {
    auto database = co_await Database::open(std::move(root), kSchemaStatements);
    co_return std::unique_ptr<MetaDb>(new MetaDb(std::move(database)));
}

}  // namespace vex
