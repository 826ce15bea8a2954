#include "storage/meta_db.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>

#include <filesystem>
#include <iostream>
#include <limits>
#include <system_error>

#include "storage/disk_headroom.h"
#include "storage/meta_db_crypto.h"
#include "storage/secure_key_store.h"
#include "storage/sqlite.h"
#include "util/errors.h"
#include "util/sync_pool.h"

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

// SQLite creates its files with the process umask and gives the -wal and
// -shm files the mode of the database file. Creating the database file 0600
// first (and tightening one left by an older version) keeps all three private.
void makePrivate(const fs::path& plainPath) {
    const int fd = ::open(plainPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("open", plainPath, std::error_code(errno, std::generic_category()));
    (void)::fchmod(fd, 0600);  // file systems without modes may refuse, which is harmless
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path side = plainPath;
        side += suffix;
        ::chmod(side.c_str(), 0600);  // absent side files are fine
    }
}

fs::path walPath(const fs::path& plainPath) {
    fs::path p = plainPath;
    p += "-wal";
    return p;
}

// fdatasync of a file by path; an absent file has nothing to sync.
void syncFileData(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    int rc;
    do rc = ::fdatasync(fd);
    while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(err, std::generic_category(), "fdatasync " + path.string());
}

Task<void> syncLog(fs::path wal) { co_await offloadLogSync([&] { syncFileData(wal); }); }

// A write-ahead log this large is folded into meta.db in the background
// (about what SQLite's own automatic checkpoint would let it grow to).
constexpr std::uintmax_t kCheckpointLogBytes = 4 << 20;

// Folds the log into meta.db through a connection of its own, off the loop:
// a checkpoint syncs the log and the database file. PASSIVE never waits for
// the node's connection; the node's next write starts the log over once all
// of it is folded in.
void checkpointPassive(const fs::path& plainPath) {
    sqlite::Connection checkpointer(plainPath.string());
    checkpointer.exec("PRAGMA wal_checkpoint(PASSIVE);");
    checkpointer.close();
}

constexpr const char* kLogLost = "meta.db: an earlier flush of the write-ahead log failed; restart the node";

// A flush of the log that is refused for good after one has failed (see
// MetaDb::makeDurable); the flag outlives the database object.
Task<void> syncLogOrRefuse(fs::path wal, std::shared_ptr<bool> logLost) {
    if (*logLost) throw StateError(kLogLost);
    std::exception_ptr failed;
    try {
        co_await syncLog(wal);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        if (!*logLost)
            std::cerr << "meta.db: the write-ahead log could not be flushed to disk (" << errorText(failed)
                      << "); no write is acknowledged until the node restarts" << std::endl;
        *logLost = true;
        std::rethrow_exception(failed);
    }
}

std::string touchKey(const std::string& userUuid, const std::string& hash) {
    std::string key;
    key.reserve(userUuid.size() + 1 + hash.size());
    key.append(userUuid).push_back('\0');
    key.append(hash);
    return key;
}

}  // namespace

MetaDb::MetaDb(std::unique_ptr<sqlite::Connection> db, std::string root, std::optional<Bytes> key,
               std::unique_ptr<DiskHeadroom> headroom, asio::any_io_executor executor)
    : _db(std::move(db)),
      _root(std::move(root)),
      _key(std::move(key)),
      _headroom(std::move(headroom)),
      _flushTimer(executor),
      _commits(
          executor, [this](const std::vector<GroupCommit::Write>& writes) { _writeGroup(writes); },
          [this, alive = std::weak_ptr<bool>(_alive), lost = _logLost] { return _syncGroup(this, alive, lost); }) {
    _loadUsage();
}

void MetaDb::regainHeadroom() { _headroom->ensure(); }

MetaDb::~MetaDb() {
    // A node that never reached close still keeps its reads' bookkeeping.
    if (_db->isOpen()) flushPending();
    _alive.reset();
    if (_key) OPENSSL_cleanse(_key->data(), _key->size());
}

void MetaDb::_requireOpen() const {
    if (!_db->isOpen()) throw SqliteError(SQLITE_MISUSE, "database is closed");
}

Task<std::unique_ptr<MetaDb>> MetaDb::open(std::string root) {
    std::optional<Bytes> key = co_await SecureKeyStore::loadOrCreateMetaDbKey();
    auto headroom = std::make_unique<DiskHeadroom>(root);
    // Decrypting and opening need some space of their own.
    headroom->releaseIfTight();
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
    makePrivate(plainPath);
    auto db = std::make_unique<sqlite::Connection>(plainPath.string());
    db->setDiskFullHandler([h = headroom.get()] { return h->release(); });
    db->exec("PRAGMA journal_mode=WAL;");
    // Commits do not wait for the disk; what must be durable before an answer
    // says so through makeDurable() (see the header). WAL keeps every commit
    // atomic and the file consistent after a crash or a power loss either way.
    db->exec("PRAGMA synchronous=NORMAL;");
    // A checkpoint syncs files; a commit on the loop must not run one. The
    // log is folded in off the loop instead (_checkpointInBackground), and
    // kept to its usual size once it has been.
    db->exec("PRAGMA wal_autocheckpoint=0;");
    db->exec("PRAGMA journal_size_limit=" + std::to_string(kCheckpointLogBytes) + ";");
    for (const char* sql : kSchema) db->exec(sql);
    headroom->ensure();
    auto executor = co_await asio::this_coro::executor;
    co_return std::unique_ptr<MetaDb>(
        new MetaDb(std::move(db), std::move(root), std::move(key), std::move(headroom), std::move(executor)));
}

Task<void> MetaDb::close() {
    co_await _commits.idle();  // the groups in flight finish first
    if (_checkpoint) {
        auto running = std::move(*_checkpoint);
        _checkpoint.reset();
        try {
            co_await running.wait();
        } catch (const std::exception&) {
            // Logged by the job; close checkpoints on its own below.
        }
    }
    if (_db->isOpen()) {
        flushPending();
        _flushTimer.cancel();
        _db->exec("PRAGMA wal_checkpoint(FULL);");
        _db->close();
    }
    if (_closed) co_return;
    const fs::path plainPath = MetaDbCrypto::dbPath(_root);
    if (_key && fs::exists(plainPath)) {
        // Encryption takes meta.db alone (and deletes the side files):
        // nothing may be left in the write-ahead log.
        _checkpointWal();
        co_await MetaDbCrypto::encryptDatabaseFile(plainPath, *_key);
    }
    _closed = true;
}

void MetaDb::_checkpointWal() {
    const fs::path plainPath = MetaDbCrypto::dbPath(_root);
    const fs::path wal = walPath(plainPath);
    std::error_code ec;
    if (!fs::exists(wal, ec) || fs::file_size(wal, ec) == 0) return;
    // Closing the last connection normally checkpoints and removes the log;
    // one left behind (another reader held it) is folded in now.
    sqlite::Connection again(plainPath.string());
    again.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    again.close();
    if (fs::exists(wal, ec) && fs::file_size(wal, ec) > 0)
        throw StateError("meta.db: the write-ahead log could not be checkpointed");
}

Task<void> MetaDb::commitDurably(std::function<void()> write) {
    _requireOpen();
    co_await _commits.commit(std::move(write));
}

Task<void> MetaDb::makeDurable() {
    _requireOpen();
    co_await _commits.commit({});
}

void MetaDb::_writeGroup(const std::vector<GroupCommit::Write>& writes) {
    // The durable point of the group's writes. The commit writes their frames
    // into the write-ahead log without syncing it (synchronous=NORMAL); the
    // group's sync of the log afterwards makes them durable. Should a
    // checkpoint have copied them into meta.db in between, that checkpoint
    // synced meta.db before the log could be reused, so they are durable as
    // well.
    _requireOpen();
    if (*_logLost) throw StateError(kLogLost);  // nothing new is promised after a lost log
    flushPending();  // reads' bookkeeping stays out of the group's fate
    try {
        sqlite::Transaction tx(*_db);
        for (const auto& write : writes) {
            write();
            // A full disk or an I/O error can make SQLite roll back the whole
            // transaction; the rest of the group must not commit on its own.
            if (!_db->inTransaction()) throw StateError("meta.db: the group's transaction was rolled back");
        }
        tx.commit();
    } catch (...) {
        _loadUsage();  // the totals counted rows that are not there
        throw;
    }
}

Task<void> MetaDb::_syncGroup(MetaDb* self, std::weak_ptr<bool> alive, std::shared_ptr<bool> logLost) {
    const fs::path plainPath = MetaDbCrypto::dbPath(self->_root);
    co_await syncLogOrRefuse(walPath(plainPath), logLost);
    if (!alive.expired()) self->_checkpointInBackground(plainPath);
}

void MetaDb::_checkpointInBackground(const fs::path& plainPath) {
    if (_checkpoint && !_checkpoint->done()) return;  // one at a time
    std::error_code ec;
    const auto size = fs::file_size(walPath(plainPath), ec);
    if (ec || size <= kCheckpointLogBytes) return;
    auto job = [plainPath] {
        try {
            checkpointPassive(plainPath);
        } catch (const std::exception& e) {
            std::cerr << "meta.db checkpoint failed: " << errorText(e) << std::endl;
            throw;
        }
    };
    _checkpoint = StartedJob::start(_flushTimer.get_executor(), std::move(job));
}

void MetaDb::_inTransaction(const std::function<void()>& write) {
    if (_db->inTransaction()) {
        write();
        return;
    }
    sqlite::Transaction tx(*_db);
    write();
    tx.commit();
}

void MetaDb::touchBlobLater(const std::string& userUuid, const std::string& hash, std::int64_t now) {
    _requireOpen();
    auto [it, added] = _pendingTouches.try_emplace(touchKey(userUuid, hash), PendingTouch{userUuid, hash, now});
    if (!added) it->second.now = now;  // the later access wins, as two updates in order would
    _queued();
}

void MetaDb::appendAuditLater(std::int64_t ts, const std::string& op, const std::optional<std::string>& userUuid,
                              const std::optional<std::string>& hash, std::int64_t size, const std::string& result,
                              const std::string& detail) {
    _requireOpen();
    _pendingAudit.push_back({ts, op, userUuid, hash, size, result, detail});
    _queued();
}

void MetaDb::_queued() {
    if (_pendingTouches.size() + _pendingAudit.size() >= kFlushBatch) {
        flushPending();
        return;
    }
    if (_flushArmed) return;
    _flushArmed = true;
    _flushTimer.expires_after(kFlushDelay);
    _flushTimer.async_wait([this, alive = std::weak_ptr<bool>(_alive)](const boost::system::error_code& ec) {
        if (ec || alive.expired()) return;
        _flushArmed = false;
        if (!_db->isOpen()) return;
        flushPending();
        // The batch is committed; a sync of the log off the loop, without
        // waiting for it, bounds what a power loss can take to about one
        // flush delay.
        if (*_logLost) return;  // said once already; reads go on
        asio::co_spawn(_flushTimer.get_executor(), syncLogOrRefuse(walPath(MetaDbCrypto::dbPath(_root)), _logLost),
                       [](std::exception_ptr e) {
                           if (e) std::cerr << "download bookkeeping failed: " << errorText(e) << std::endl;
                       });
    });
}

void MetaDb::flushPending() {
    if (_pendingTouches.empty() && _pendingAudit.empty()) return;
    auto touches = std::move(_pendingTouches);
    auto audits = std::move(_pendingAudit);
    _pendingTouches.clear();
    _pendingAudit.clear();
    try {
        _inTransaction([&] {
            for (const auto& [key, t] : touches) _updateLastAccess(t.userUuid, t.hash, t.now);
            for (const auto& a : audits) _insertAudit(a);
            if (!audits.empty()) _trimAudit();
        });
    } catch (const std::exception& e) {
        std::cerr << "download bookkeeping failed: " << errorText(e) << std::endl;
    }
}

// statBlob, userUsage, globalUsage, peerQuota, isPairedIdentity, upsertPeer,
// revokePeer and listPeers neither see nor change what the queue of reads'
// bookkeeping changes (access times, audit rows); every other call writes the
// queue first.

std::optional<BlobStat> MetaDb::statBlob(const std::string& userUuid, const std::string& hash) {
    auto st = _db->prepare("SELECT size FROM blobs WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    if (!st->step()) return std::nullopt;
    return BlobStat{st->integer("size")};
}

void MetaDb::insertBlob(const std::string& userUuid, const std::string& hash, std::int64_t size, std::int64_t now) {
    flushPending();
    const auto before = _countedSize(userUuid, hash);
    {
        auto st = _db->prepare(
            "INSERT INTO blobs (user_uuid, hash, size, created_at, last_access, refcount, state) "
            "VALUES (?, ?, ?, ?, ?, 1, 'present') "
            "ON CONFLICT(user_uuid, hash) DO UPDATE SET "
            "last_access = excluded.last_access, refcount = refcount + 1, state = 'present';");
        st->bind(1, userUuid).bind(2, hash).bind(3, size).bind(4, now).bind(5, now);
        st->run();
    }
    _account(userUuid, before, _countedSize(userUuid, hash));
    _accessed(userUuid, now);
}

void MetaDb::touchBlob(const std::string& userUuid, const std::string& hash, std::int64_t now) {
    flushPending();
    _updateLastAccess(userUuid, hash, now);
}

void MetaDb::_updateLastAccess(const std::string& userUuid, const std::string& hash, std::int64_t now) {
    auto st = _db->prepare("UPDATE blobs SET last_access = ? WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, now).bind(2, userUuid).bind(3, hash);
    st->run();
    _accessed(userUuid, now);
}

void MetaDb::_accessed(const std::string& userUuid, std::int64_t now) {
    auto it = _latestAccess.find(userUuid);
    if (it != _latestAccess.end()) it->second = std::max(it->second.value_or(now), now);
}

std::optional<std::int64_t> MetaDb::_countedSize(const std::string& userUuid, const std::string& hash) {
    auto st = _db->prepare("SELECT size, refcount, state FROM blobs WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    if (!st->step()) return std::nullopt;
    // The conditions of userUsage.
    if (st->integer("refcount") <= 0 || st->text("state") != "present") return std::nullopt;
    return st->integer("size");
}

void MetaDb::_account(const std::string& userUuid, std::optional<std::int64_t> before,
                      std::optional<std::int64_t> after) {
    if (before == after) return;
    UsageSums& sums = _usage[userUuid];
    if (before) {
        sums.bytes -= *before;
        sums.files -= 1;
    }
    if (after) {
        sums.bytes += *after;
        sums.files += 1;
    }
    if (sums.files == 0 && sums.bytes == 0) _usage.erase(userUuid);
}

std::int64_t MetaDb::_dataVersion() {
    auto st = _db->prepare("PRAGMA data_version;");
    st->step();
    return st->integer("data_version");
}

void MetaDb::_loadUsage() {
    _usageDataVersion = _dataVersion();
    _latestAccess.clear();
    std::unordered_map<std::string, UsageSums> totals;
    // The conditions of userUsage, for every device at once.
    auto st = _db->prepare(
        "SELECT user_uuid, COALESCE(SUM(size),0) AS b, COUNT(*) AS c FROM blobs "
        "WHERE refcount > 0 AND state = 'present' GROUP BY user_uuid;");
    while (st->step()) totals.emplace(st->text("user_uuid"), UsageSums{st->integer("b"), st->integer("c")});
    _usage = std::move(totals);
}

void MetaDb::_reloadUsageIfChangedElsewhere() {
    // data_version moves only when another connection committed to the file.
    if (_dataVersion() != _usageDataVersion) _loadUsage();
}

std::int64_t MetaDb::decrementRef(const std::string& userUuid, const std::string& hash) {
    flushPending();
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
    const auto before = _countedSize(userUuid, hash);
    {
        auto st = _db->prepare("UPDATE blobs SET refcount = ? WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, count - 1).bind(2, userUuid).bind(3, hash);
        st->run();
    }
    _account(userUuid, before, _countedSize(userUuid, hash));
    return count - 1;
}

void MetaDb::markBlobPendingDelete(const std::string& userUuid, const std::string& hash) {
    flushPending();
    const auto before = _countedSize(userUuid, hash);
    {
        auto st = _db->prepare(
            "UPDATE blobs SET refcount = 0, state = 'pending_delete' WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, userUuid).bind(2, hash);
        st->run();
    }
    _account(userUuid, before, std::nullopt);
}

UsageSums MetaDb::userUsage(const std::string& userUuid) {
    _requireOpen();
    _reloadUsageIfChangedElsewhere();
    auto it = _usage.find(userUuid);
    return it == _usage.end() ? UsageSums{} : it->second;
}

UsageSums MetaDb::globalUsage() {
    _requireOpen();
    _reloadUsageIfChangedElsewhere();
    UsageSums total;
    for (const auto& [user, sums] : _usage) {
        total.bytes += sums.bytes;
        total.files += sums.files;
    }
    return total;
}

std::optional<std::int64_t> MetaDb::peerQuota(const std::string& userUuid) {
    auto st = _db->prepare("SELECT quota_bytes FROM peers WHERE user_uuid = ? AND revoked = 0;");
    st->bind(1, userUuid);
    if (!st->step()) return std::nullopt;
    return st->integer("quota_bytes");
}

std::optional<std::int64_t> MetaDb::peerLastAccess(const std::string& userUuid) {
    flushPending();
    auto st = _db->prepare("SELECT MAX(last_access) AS la FROM blobs WHERE user_uuid = ?;");
    st->bind(1, userUuid);
    if (!st->step()) return std::nullopt;
    return st->optionalInteger("la");
}

std::unordered_map<std::string, UserBlobSummary> MetaDb::blobSummaryByUser() {
    flushPending();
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

UserBlobSummary MetaDb::blobSummaryOf(const std::string& userUuid) {
    _requireOpen();
    _reloadUsageIfChangedElsewhere();
    UserBlobSummary out;
    if (auto it = _usage.find(userUuid); it != _usage.end()) out.usage = it->second;
    auto known = _latestAccess.find(userUuid);
    if (known == _latestAccess.end()) {
        auto st = _db->prepare("SELECT MAX(last_access) AS la FROM blobs WHERE user_uuid = ?;");
        st->bind(1, userUuid);
        std::optional<std::int64_t> latest;
        if (st->step()) latest = st->optionalInteger("la");
        known = _latestAccess.emplace(userUuid, latest).first;
    }
    out.lastAccess = known->second;
    // Queued touches count as written (a touch of a row that is gone changes nothing).
    for (const auto& [key, t] : _pendingTouches)
        if (t.userUuid == userUuid && out.lastAccess) out.lastAccess = std::max(*out.lastAccess, t.now);
    return out;
}

std::vector<std::string> MetaDb::blobHashesOf(const std::string& userUuid) {
    flushPending();
    auto st = _db->prepare("SELECT hash FROM blobs WHERE user_uuid = ?;");
    st->bind(1, userUuid);
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->text("hash"));
    return out;
}

void MetaDb::deleteBlob(const std::string& userUuid, const std::string& hash) {
    flushPending();
    const auto before = _countedSize(userUuid, hash);
    {
        auto st = _db->prepare("DELETE FROM blobs WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, userUuid).bind(2, hash);
        st->run();
    }
    _account(userUuid, before, std::nullopt);
    _latestAccess.erase(userUuid);
}

bool MetaDb::isPairedIdentity(const std::string& userUuid, const std::string& pubkey) {
    auto st = _db->prepare("SELECT 1 FROM peers WHERE user_uuid = ? AND pubkey = ? AND revoked = 0 LIMIT 1;");
    st->bind(1, userUuid).bind(2, pubkey);
    return st->step();
}

void MetaDb::_durably(const std::function<void()>& write) {
    if (*_logLost) throw StateError(kLogLost);
    _db->prepare("PRAGMA synchronous=FULL;")->run();
    try {
        write();
    } catch (...) {
        _db->prepare("PRAGMA synchronous=NORMAL;")->run();
        throw;
    }
    _db->prepare("PRAGMA synchronous=NORMAL;")->run();
}

void MetaDb::upsertPeer(const Peer& peer) {
    // A pairing that the phone was told about survives a power loss.
    _durably([&] {
        auto st = _db->prepare(
            "INSERT INTO peers (user_uuid, pubkey, name, added_at, quota_bytes, revoked) VALUES (?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(user_uuid) DO UPDATE SET "
            "pubkey = excluded.pubkey, name = excluded.name, quota_bytes = excluded.quota_bytes, revoked = 0;");
        st->bind(1, peer.userUuid).bind(2, peer.pubkey).bind(3, peer.name).bind(4, peer.addedAt);
        st->bind(5, peer.quotaBytes).bind(6, std::int64_t(peer.revoked ? 1 : 0));
        st->run();
    });
}

void MetaDb::revokePeer(const std::string& userUuid) {
    // A revocation must not come undone with a power loss.
    _durably([&] {
        auto st = _db->prepare("UPDATE peers SET revoked = 1 WHERE user_uuid = ?;");
        st->bind(1, userUuid);
        st->run();
    });
}

void MetaDb::deleteUserBlobs(const std::string& userUuid) {
    flushPending();
    // The wipe's files go next; their rows must not come back without them.
    _durably([&] {
        auto st = _db->prepare("DELETE FROM blobs WHERE user_uuid = ?;");
        st->bind(1, userUuid);
        st->run();
    });
    _usage.erase(userUuid);
    _latestAccess.erase(userUuid);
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
    flushPending();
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
    flushPending();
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
    flushPending();  // earlier rows keep the earlier ids
    _inTransaction([&] {
        _insertAudit({ts, op, userUuid, hash, size, result, detail});
        _trimAudit();
    });
}

void MetaDb::_insertAudit(const PendingAudit& a) {
    auto st = _db->prepare(
        "INSERT INTO audit_log (ts, op, user_uuid, hash, size, result, detail) VALUES (?, ?, ?, ?, ?, ?, ?);");
    st->bind(1, a.ts).bind(2, a.op).bind(3, a.userUuid).bind(4, a.hash).bind(5, a.size).bind(6, a.result);
    st->bind(7, a.detail);
    st->run();
}

void MetaDb::_trimAudit() {
    // Keeps the newest kAuditKeep rows by id: the same rows as "id NOT IN (the
    // newest kAuditKeep ids)", found through the primary key instead of a
    // list of 5,000 ids. With fewer rows the bound is NULL and nothing goes.
    auto st = _db->prepare(
        "DELETE FROM audit_log WHERE id < (SELECT id FROM audit_log ORDER BY id DESC LIMIT 1 OFFSET ?);");
    st->bind(1, kAuditKeep - 1);
    st->run();
}

std::vector<GcCandidate> MetaDb::collectGarbage(std::int64_t ttlDays) {
    flushPending();  // access times decide what has expired
    const std::int64_t cutoff = gcCutoff(_clock(), ttlDays);
    std::vector<GcCandidate> out;
    {
        auto st = _db->prepare("SELECT user_uuid, hash FROM blobs WHERE " VEX_GC_CONDITION ";");
        st->bind(1, ttlDays).bind(2, cutoff);
        while (st->step()) out.push_back({st->text("hash"), st->text("user_uuid")});
    }
    {
        auto st = _db->prepare("DELETE FROM blobs WHERE " VEX_GC_CONDITION ";");
        st->bind(1, ttlDays).bind(2, cutoff);
        st->run();
    }
    if (!out.empty()) _loadUsage();  // rare, and may remove rows that counted
    return out;
}

}  // namespace vex
