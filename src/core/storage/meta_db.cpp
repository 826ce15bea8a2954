#include "storage/meta_db.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <limits>

#include "storage/meta_db_crypto.h"
#include "storage/secure_key_store.h"
#include "storage/sqlite.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema[] = {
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

constexpr std::int64_t kBlobListLimit = 500;
constexpr std::int64_t kAuditListLimit = 200;
constexpr std::int64_t kAuditKeep = 5000;
constexpr std::int64_t kSecondsPerDay = 86400;

// The garbage condition; both placeholders are bound to ttlDays and the cutoff.
#define VEX_GC_CONDITION "(refcount <= 0 AND state = 'pending_delete') OR (? > 0 AND last_access < ?)"

// now - ttlDays days, clamped instead of overflowing for absurd ttls.
std::int64_t gcCutoff(std::int64_t now, std::int64_t ttlDays) {
    if (ttlDays < 1) return now;
    std::int64_t span = 0, cutoff = 0;
    if (__builtin_mul_overflow(ttlDays, kSecondsPerDay, &span) || __builtin_sub_overflow(now, span, &cutoff))
        return std::numeric_limits<std::int64_t>::min();
    return cutoff;
}

}  // namespace

MetaDb::MetaDb(std::unique_ptr<sqlite::Connection> db, std::string root, std::optional<Bytes> key)
    : _db(std::move(db)), _root(std::move(root)), _key(std::move(key)) {}

MetaDb::~MetaDb() {
    if (_key) OPENSSL_cleanse(_key->data(), _key->size());
}

Task<std::unique_ptr<MetaDb>> MetaDb::open(std::string root) {
    std::optional<Bytes> key = co_await SecureKeyStore::loadOrCreateMetaDbKey();
    const fs::path plainPath = MetaDbCrypto::dbPath(root);
    const fs::path encPath = MetaDbCrypto::encryptedPath(plainPath);
    if (key) {
        const bool plainExists = fs::exists(plainPath);
        const bool encExists = fs::exists(encPath);
        if (plainExists && encExists)
            co_await MetaDbCrypto::recoverCrashState(plainPath, encPath, *key);
        else if (encExists)
            co_await MetaDbCrypto::decryptDatabaseFile(encPath, plainPath, *key);
    }
    auto db = std::make_unique<sqlite::Connection>(plainPath.string());
    db->exec("PRAGMA journal_mode=WAL;");
    for (const char* sql : kSchema) db->exec(sql);
    co_return std::unique_ptr<MetaDb>(new MetaDb(std::move(db), std::move(root), std::move(key)));
}

Task<void> MetaDb::close() {
    if (_db->isOpen()) {
        _db->exec("PRAGMA wal_checkpoint(FULL);");
        _db->close();
    }
    if (_closed) co_return;
    const fs::path plainPath = MetaDbCrypto::dbPath(_root);
    if (_key && fs::exists(plainPath)) co_await MetaDbCrypto::encryptDatabaseFile(plainPath, *_key);
    _closed = true;
}

std::optional<BlobStat> MetaDb::statBlob(const std::string& userUuid, const std::string& hash) {
    auto st = _db->prepare("SELECT size FROM blobs WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    if (!st->step()) return std::nullopt;
    return BlobStat{st->integer("size")};
}

void MetaDb::insertBlob(const std::string& userUuid, const std::string& hash, std::int64_t size, std::int64_t now) {
    auto st = _db->prepare(
        "INSERT INTO blobs (user_uuid, hash, size, created_at, last_access, refcount, state) "
        "VALUES (?, ?, ?, ?, ?, 1, 'present') "
        "ON CONFLICT(user_uuid, hash) DO UPDATE SET "
        "last_access = excluded.last_access, refcount = refcount + 1, state = 'present';");
    st->bind(1, userUuid).bind(2, hash).bind(3, size).bind(4, now).bind(5, now);
    st->run();
}

void MetaDb::touchBlob(const std::string& userUuid, const std::string& hash, std::int64_t now) {
    auto st = _db->prepare("UPDATE blobs SET last_access = ? WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, now).bind(2, userUuid).bind(3, hash);
    st->run();
}

std::int64_t MetaDb::decrementRef(const std::string& userUuid, const std::string& hash) {
    std::int64_t count = 0;
    {
        auto st = _db->prepare("SELECT refcount FROM blobs WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, userUuid).bind(2, hash);
        if (!st->step()) return 0;
        count = st->integer("refcount");
    }
    if (count <= 0) return 0;
    if (count == 1) {
        markBlobPendingDelete(userUuid, hash);
        return 0;
    }
    auto st = _db->prepare("UPDATE blobs SET refcount = ? WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, count - 1).bind(2, userUuid).bind(3, hash);
    st->run();
    return count - 1;
}

void MetaDb::markBlobPendingDelete(const std::string& userUuid, const std::string& hash) {
    auto st = _db->prepare(
        "UPDATE blobs SET refcount = 0, state = 'pending_delete' WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    st->run();
}

UsageSums MetaDb::userUsage(const std::string& userUuid) {
    auto st = _db->prepare(
        "SELECT COALESCE(SUM(size),0) AS b, COUNT(*) AS c FROM blobs "
        "WHERE user_uuid = ? AND refcount > 0 AND state = 'present';");
    st->bind(1, userUuid);
    st->step();
    return {st->integer("b"), st->integer("c")};
}

UsageSums MetaDb::globalUsage() {
    auto st = _db->prepare(
        "SELECT COALESCE(SUM(size),0) AS b, COUNT(*) AS c FROM blobs WHERE refcount > 0 AND state = 'present';");
    st->step();
    return {st->integer("b"), st->integer("c")};
}

std::optional<std::int64_t> MetaDb::peerQuota(const std::string& userUuid) {
    auto st = _db->prepare("SELECT quota_bytes FROM peers WHERE user_uuid = ? AND revoked = 0;");
    st->bind(1, userUuid);
    if (!st->step()) return std::nullopt;
    return st->integer("quota_bytes");
}

std::optional<std::int64_t> MetaDb::peerLastAccess(const std::string& userUuid) {
    auto st = _db->prepare("SELECT MAX(last_access) AS la FROM blobs WHERE user_uuid = ?;");
    st->bind(1, userUuid);
    if (!st->step()) return std::nullopt;
    return st->optionalInteger("la");
}

std::unordered_map<std::string, UserBlobSummary> MetaDb::blobSummaryByUser() {
    // The same conditions as userUsage and peerLastAccess.
    auto st = _db->prepare(
        "SELECT user_uuid, "
        "COALESCE(SUM(CASE WHEN refcount > 0 AND state = 'present' THEN size END),0) AS b, "
        "COUNT(CASE WHEN refcount > 0 AND state = 'present' THEN 1 END) AS c, "
        "MAX(last_access) AS la FROM blobs GROUP BY user_uuid;");
    std::unordered_map<std::string, UserBlobSummary> out;
    while (st->step())
        out.emplace(st->text("user_uuid"),
                    UserBlobSummary{{st->integer("b"), st->integer("c")}, st->optionalInteger("la")});
    return out;
}

std::vector<std::string> MetaDb::blobHashesOf(const std::string& userUuid) {
    auto st = _db->prepare("SELECT hash FROM blobs WHERE user_uuid = ?;");
    st->bind(1, userUuid);
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->text("hash"));
    return out;
}

void MetaDb::deleteBlob(const std::string& userUuid, const std::string& hash) {
    auto st = _db->prepare("DELETE FROM blobs WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    st->run();
}

bool MetaDb::isPairedIdentity(const std::string& userUuid, const std::string& pubkey) {
    auto st = _db->prepare("SELECT 1 FROM peers WHERE user_uuid = ? AND pubkey = ? AND revoked = 0 LIMIT 1;");
    st->bind(1, userUuid).bind(2, pubkey);
    return st->step();
}

void MetaDb::upsertPeer(const Peer& peer) {
    auto st = _db->prepare(
        "INSERT INTO peers (user_uuid, pubkey, name, added_at, quota_bytes, revoked) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(user_uuid) DO UPDATE SET "
        "pubkey = excluded.pubkey, name = excluded.name, quota_bytes = excluded.quota_bytes, revoked = 0;");
    st->bind(1, peer.userUuid).bind(2, peer.pubkey).bind(3, peer.name).bind(4, peer.addedAt);
    st->bind(5, peer.quotaBytes).bind(6, std::int64_t(peer.revoked ? 1 : 0));
    st->run();
}

void MetaDb::revokePeer(const std::string& userUuid) {
    auto st = _db->prepare("UPDATE peers SET revoked = 1 WHERE user_uuid = ?;");
    st->bind(1, userUuid);
    st->run();
}

void MetaDb::deleteUserBlobs(const std::string& userUuid) {
    auto st = _db->prepare("DELETE FROM blobs WHERE user_uuid = ?;");
    st->bind(1, userUuid);
    st->run();
}

std::vector<Peer> MetaDb::listPeers() {
    auto st = _db->prepare(
        "SELECT user_uuid, pubkey, name, added_at, quota_bytes, revoked FROM peers "
        "WHERE revoked = 0 ORDER BY added_at DESC;");
    std::vector<Peer> out;
    while (st->step())
        out.push_back({st->text("user_uuid"), st->text("pubkey"), st->text("name"), st->integer("added_at"),
                       st->integer("quota_bytes"), st->integer("revoked") != 0});
    return out;
}

std::vector<StoredBlobMetadata> MetaDb::listBlobs() {
    auto st = _db->prepare(
        "SELECT user_uuid, hash, size, created_at, last_access FROM blobs "
        "WHERE state = 'present' ORDER BY last_access DESC LIMIT ?;");
    st->bind(1, kBlobListLimit);
    std::vector<StoredBlobMetadata> out;
    while (st->step())
        out.push_back({st->text("user_uuid"), st->text("hash"), st->integer("size"), st->integer("created_at"),
                       st->integer("last_access")});
    return out;
}

std::vector<AuditEntry> MetaDb::listAudit() {
    auto st = _db->prepare(
        "SELECT id, ts, op, user_uuid, hash, size, result, detail FROM audit_log "
        "ORDER BY id DESC LIMIT ? OFFSET ?;");
    st->bind(1, kAuditListLimit).bind(2, std::int64_t(0));
    std::vector<AuditEntry> out;
    while (st->step())
        out.push_back({st->integer("ts"), st->text("op"), st->optionalText("user_uuid"), st->optionalText("hash"),
                       st->integer("size"), st->text("result"), st->text("detail")});
    return out;
}

void MetaDb::appendAudit(std::int64_t ts, const std::string& op, const std::optional<std::string>& userUuid,
                         const std::optional<std::string>& hash, std::int64_t size, const std::string& result,
                         const std::string& detail) {
    {
        auto st = _db->prepare(
            "INSERT INTO audit_log (ts, op, user_uuid, hash, size, result, detail) VALUES (?, ?, ?, ?, ?, ?, ?);");
        st->bind(1, ts).bind(2, op).bind(3, userUuid).bind(4, hash).bind(5, size).bind(6, result).bind(7, detail);
        st->run();
    }
    auto st = _db->prepare(
        "DELETE FROM audit_log WHERE id NOT IN (SELECT id FROM audit_log ORDER BY id DESC LIMIT ?);");
    st->bind(1, kAuditKeep);
    st->run();
}

std::vector<GcCandidate> MetaDb::collectGarbage(std::int64_t ttlDays) {
    const std::int64_t cutoff = gcCutoff(_clock(), ttlDays);
    std::vector<GcCandidate> out;
    {
        auto st = _db->prepare("SELECT user_uuid, hash FROM blobs WHERE " VEX_GC_CONDITION ";");
        st->bind(1, ttlDays).bind(2, cutoff);
        while (st->step()) out.push_back({st->text("hash"), st->text("user_uuid")});
    }
    auto st = _db->prepare("DELETE FROM blobs WHERE " VEX_GC_CONDITION ";");
    st->bind(1, ttlDays).bind(2, cutoff);
    st->run();
    return out;
}

}  // namespace vex
