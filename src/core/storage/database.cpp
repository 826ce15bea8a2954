#include "storage/database.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>

#include <filesystem>
#include <iostream>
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

// The node's page cache, its largest cache: SQLite's default of 2,000 KiB per
// connection fills as the database grows and is never given back. Requests
// look rows up through indexes: the cache keeps their upper pages, and the
// rest come from the operating system's file cache, which is not the node's
// memory.
constexpr int kPageCacheKiB = 1024;

constexpr const char* kLogLost = "meta.db: an earlier flush of the write-ahead log failed; restart the node";

// A flush of the log that is refused for good after one has failed (see
// Database::makeDurable); the flag outlives the database object.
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

}  // namespace

Database::Database(std::unique_ptr<sqlite::Connection> db, std::string root, std::optional<Bytes> key,
                   std::unique_ptr<DiskHeadroom> headroom, asio::any_io_executor executor)
    : _db(std::move(db)),
      _root(std::move(root)),
      _key(std::move(key)),
      _headroom(std::move(headroom)),
      _flushTimer(executor),
      _commits(
          executor, [this](const std::vector<GroupCommit::Write>& writes) { _writeGroup(writes); },
          [this, alive = std::weak_ptr<bool>(_alive), lost = _logLost] { return _syncGroup(this, alive, lost); }) {}

void Database::regainHeadroom() { _headroom->ensure(); }

Database::~Database() {
    _rollbackListeners.clear();  // the tables are gone already
    // A node that never reached close still keeps its reads' bookkeeping.
    if (_db->isOpen()) flushPending();
    _alive.reset();
    if (_key) OPENSSL_cleanse(_key->data(), _key->size());
}

void Database::_requireOpen() const {
    if (!_db->isOpen()) throw SqliteError(SQLITE_MISUSE, "database is closed");
}

sqlite::Connection& Database::flushed() {
    _requireOpen();
    flushPending();
    return *_db;
}

sqlite::Connection& Database::outsideQueue() {
    _requireOpen();
    return *_db;
}

std::int64_t Database::dataVersion() {
    auto st = outsideQueue().prepare("PRAGMA data_version;");
    st->step();
    return st->integer("data_version");
}

Task<std::unique_ptr<Database>> Database::open(std::string root, std::span<const char* const> schema) {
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
    db->exec("PRAGMA cache_size=-" + std::to_string(kPageCacheKiB) + ";");
    for (const char* sql : schema) db->exec(sql);
    headroom->ensure();
    auto executor = co_await asio::this_coro::executor;
    co_return std::unique_ptr<Database>(
        new Database(std::move(db), std::move(root), std::move(key), std::move(headroom), std::move(executor)));
}

Task<void> Database::close() {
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

void Database::_checkpointWal() {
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

Task<void> Database::commitDurably(std::function<void()> write) {
    _requireOpen();
    co_await _commits.commit(std::move(write));
}

Task<void> Database::makeDurable() {
    _requireOpen();
    co_await _commits.commit({});
}

void Database::onRollback(std::function<void()> forget) { _rollbackListeners.push_back(std::move(forget)); }

void Database::_rolledBack() {
    for (const auto& forget : _rollbackListeners) forget();
}

void Database::_writeGroup(const std::vector<GroupCommit::Write>& writes) {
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
        _rolledBack();  // the totals counted rows that are not there
        throw;
    }
}

Task<void> Database::_syncGroup(Database* self, std::weak_ptr<bool> alive, std::shared_ptr<bool> logLost) {
    const fs::path plainPath = MetaDbCrypto::dbPath(self->_root);
    co_await syncLogOrRefuse(walPath(plainPath), logLost);
    if (!alive.expired()) self->_checkpointInBackground(plainPath);
}

void Database::_checkpointInBackground(const fs::path& plainPath) {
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

void Database::inTransaction(const std::function<void()>& write) {
    if (_db->inTransaction()) {
        write();
        return;
    }
    try {
        sqlite::Transaction tx(*_db);
        write();
        tx.commit();
    } catch (...) {
        _rolledBack();  // what the tables counted of it is not there
        throw;
    }
}

void Database::durably(const std::function<void()>& write) {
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

void Database::writeLater(QueuedWrite write, std::string key) {
    _requireOpen();
    if (!key.empty()) {
        auto [it, added] = _pendingByKey.try_emplace(std::move(key), _pending.size());
        if (!added) _pending[it->second] = std::move(write);
        else _pending.push_back(std::move(write));
    } else {
        _pending.push_back(std::move(write));
    }
    _queued();
}

void Database::afterNextFlush(std::string key, QueuedWrite write) {
    _requireOpen();
    for (const auto& [k, w] : _afterFlush)
        if (k == key) return;
    _afterFlush.emplace_back(std::move(key), std::move(write));
}

void Database::_queued() {
    if (_pending.size() >= kFlushBatch) {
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

void Database::flushPending() {
    if (_pending.empty()) return;
    auto queued = std::move(_pending);
    auto after = std::move(_afterFlush);
    _pending.clear();
    _pendingByKey.clear();
    _afterFlush.clear();
    try {
        inTransaction([&] {
            for (const auto& write : queued) write(*_db);
            for (const auto& [key, write] : after) write(*_db);
        });
    } catch (const std::exception& e) {
        std::cerr << "download bookkeeping failed: " << errorText(e) << std::endl;
        _rolledBack();
    }
}

}  // namespace vex
