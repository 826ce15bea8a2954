#include "storage/blob_table.h"

#include <algorithm>
#include <limits>

#include "storage/database.h"
#include "storage/sqlite.h"

namespace vex {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// now - ttlDays days, clamped instead of overflowing for absurd ttls.
std::int64_t gcCutoff(std::int64_t now, std::int64_t ttlDays) {
    if (ttlDays < 1) return now;
    std::int64_t span = 0, cutoff = 0;
    if (__builtin_mul_overflow(ttlDays, kSecondsPerDay, &span) || __builtin_sub_overflow(now, span, &cutoff))
        return std::numeric_limits<std::int64_t>::min();
    return cutoff;
}

// The queue key of a blob's access time: touches of one blob collapse into the last.
std::string touchKey(const std::string& userUuid, const std::string& hash) {
    std::string key = "touch";
    key.reserve(key.size() + 1 + userUuid.size() + 1 + hash.size());
    key.push_back('\0');
    key.append(userUuid).push_back('\0');
    key.append(hash);
    return key;
}

void updateLastAccess(sqlite::Connection& db, const std::string& userUuid, const std::string& hash,
                      std::int64_t now) {
    auto st = db.prepare("UPDATE blobs SET last_access = ? WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, now).bind(2, userUuid).bind(3, hash);
    st->run();
}

}  // namespace

BlobTable::BlobTable(Database& db) : _db(db), _accessDataVersion(db.dataVersion()) {
    _db.onRollback([this] { _latestAccess.clear(); });
}

// stat, userUsage, globalUsage and summaryOf (after its first ask) neither
// see nor change what the queue of reads' bookkeeping changes (access times);
// every other call writes the queue first. The usage totals are the
// triggers' (see meta_db.cpp): no write here counts anything itself.

std::optional<BlobStat> BlobTable::stat(const std::string& userUuid, const std::string& hash) {
    auto st = _db.outsideQueue().prepare("SELECT size FROM blobs WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    if (!st->step()) return std::nullopt;
    return BlobStat{st->integer("size")};
}

void BlobTable::insert(const std::string& userUuid, const std::string& hash, std::int64_t size, std::int64_t now) {
    auto st = _db.flushed().prepare(
        "INSERT INTO blobs (user_uuid, hash, size, created_at, last_access, refcount, state) "
        "VALUES (?, ?, ?, ?, ?, 1, 'present') "
        "ON CONFLICT(user_uuid, hash) DO UPDATE SET "
        "last_access = excluded.last_access, refcount = refcount + 1, state = 'present';");
    st->bind(1, userUuid).bind(2, hash).bind(3, size).bind(4, now).bind(5, now);
    st->run();
    _accessed(userUuid, now);
}

void BlobTable::touch(const std::string& userUuid, const std::string& hash, std::int64_t now) {
    updateLastAccess(_db.flushed(), userUuid, hash, now);
    _accessed(userUuid, now);
}

void BlobTable::touchLater(const std::string& userUuid, const std::string& hash, std::int64_t now) {
    _db.writeLater([userUuid, hash, now](sqlite::Connection& db) { updateLastAccess(db, userUuid, hash, now); },
                   touchKey(userUuid, hash));
    // A queued touch counts as written (a touch of a row that is gone changes
    // nothing, nor does it give a device without rows an access time).
    auto it = _latestAccess.find(userUuid);
    if (it != _latestAccess.end() && it->second) it->second = std::max(*it->second, now);
}

void BlobTable::_accessed(const std::string& userUuid, std::int64_t now) {
    auto it = _latestAccess.find(userUuid);
    if (it != _latestAccess.end()) it->second = std::max(it->second.value_or(now), now);
}

void BlobTable::_forgetAccessesIfStale() {
    // data_version moves only when another connection committed to the file.
    const std::int64_t version = _db.dataVersion();
    if (version == _accessDataVersion) return;
    _accessDataVersion = version;
    _latestAccess.clear();
}

std::int64_t BlobTable::decrementRef(const std::string& userUuid, const std::string& hash) {
    auto& db = _db.flushed();
    std::int64_t count = 0;
    {
        auto st = db.prepare("SELECT refcount FROM blobs WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, userUuid).bind(2, hash);
        if (!st->step()) return 0;
        count = st->integer("refcount");
    }
    if (count <= 0) return 0;
    if (count == 1) {
        markPendingDelete(userUuid, hash);
        return 0;
    }
    auto st = db.prepare("UPDATE blobs SET refcount = ? WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, count - 1).bind(2, userUuid).bind(3, hash);
    st->run();
    return count - 1;
}

void BlobTable::markPendingDelete(const std::string& userUuid, const std::string& hash) {
    auto st = _db.flushed().prepare(
        "UPDATE blobs SET refcount = 0, state = 'pending_delete' WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    st->run();
}

UsageSums BlobTable::userUsage(const std::string& userUuid) {
    auto st = _db.outsideQueue().prepare("SELECT bytes, files FROM device_usage WHERE user_uuid = ?;");
    st->bind(1, userUuid);
    if (!st->step()) return {};
    return {st->integer("bytes"), st->integer("files")};
}

UsageSums BlobTable::globalUsage() {
    // One row per device: this reads as many rows as there are devices.
    auto st = _db.outsideQueue().prepare(
        "SELECT COALESCE(SUM(bytes),0) AS bytes, COALESCE(SUM(files),0) AS files FROM device_usage;");
    st->step();
    return {st->integer("bytes"), st->integer("files")};
}

std::optional<std::int64_t> BlobTable::lastAccessOf(const std::string& userUuid) {
    auto st = _db.flushed().prepare("SELECT MAX(last_access) AS la FROM blobs WHERE user_uuid = ?;");
    st->bind(1, userUuid);
    if (!st->step()) return std::nullopt;
    return st->optionalInteger("la");
}

std::unordered_map<std::string, UserBlobSummary> BlobTable::summaryByUser() {
    // The same conditions as userUsage and lastAccessOf.
    auto st = _db.flushed().prepare(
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

UserBlobSummary BlobTable::summaryOf(const std::string& userUuid) {
    _forgetAccessesIfStale();
    UserBlobSummary out;
    out.usage = userUsage(userUuid);
    auto known = _latestAccess.find(userUuid);
    if (known == _latestAccess.end()) {
        // Once per device: later queued touches raise what is read here.
        const std::optional<std::int64_t> latest = lastAccessOf(userUuid);
        known = _latestAccess.emplace(userUuid, latest).first;
    }
    out.lastAccess = known->second;
    return out;
}

std::vector<std::string> BlobTable::hashesOf(const std::string& userUuid) {
    auto st = _db.flushed().prepare("SELECT hash FROM blobs WHERE user_uuid = ?;");
    st->bind(1, userUuid);
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->text("hash"));
    return out;
}

void BlobTable::remove(const std::string& userUuid, const std::string& hash) {
    auto st = _db.flushed().prepare("DELETE FROM blobs WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    st->run();
    _latestAccess.erase(userUuid);
}

void BlobTable::removeAllOf(const std::string& userUuid) {
    auto& db = _db.flushed();
    // The wipe's files go next; their rows must not come back without them.
    _db.durably([&] {
        auto st = db.prepare("DELETE FROM blobs WHERE user_uuid = ?;");
        st->bind(1, userUuid);
        st->run();
    });
    _latestAccess.erase(userUuid);
}

std::vector<StoredBlobMetadata> BlobTable::list() {
    auto st = _db.flushed().prepare(
        "SELECT user_uuid, hash, size, created_at, last_access FROM blobs "
        "WHERE state = 'present' ORDER BY last_access DESC LIMIT ?;");
    st->bind(1, std::int64_t(listLimits::blobs));
    std::vector<StoredBlobMetadata> out;
    while (st->step())
        out.push_back({st->text("user_uuid"), st->text("hash"), st->integer("size"), st->integer("created_at"),
                       st->integer("last_access")});
    return out;
}

std::vector<GcCandidate> BlobTable::collectGarbage(std::int64_t ttlDays, std::size_t limit) {
    auto& db = _db.flushed();  // access times decide what has expired
    const std::int64_t cutoff = gcCutoff(_clock(), ttlDays);
    std::vector<GcCandidate> out;
    // Each kind through its index: the partial one of pending rows, then the
    // access times', oldest first. The pending rows are deleted before the
    // expired ones are looked for, so that none is taken twice.
    const auto take = [&](const char* select, std::optional<std::int64_t> cutoffBound) {
        if (out.size() >= limit) return;
        const std::size_t first = out.size();
        {
            auto st = db.prepare(select);
            int pos = 1;
            if (cutoffBound) st->bind(pos++, *cutoffBound);
            st->bind(pos, static_cast<std::int64_t>(limit - out.size()));
            while (st->step()) out.push_back({st->text("hash"), st->text("user_uuid")});
        }
        auto del = db.prepare("DELETE FROM blobs WHERE user_uuid = ? AND hash = ?;");
        for (std::size_t i = first; i < out.size(); ++i) {
            del->bind(1, out[i].userUuid).bind(2, out[i].hash);
            del->run();
            del->reset();
        }
    };
    _db.inTransaction([&] {
        take("SELECT user_uuid, hash FROM blobs WHERE state = 'pending_delete' AND refcount <= 0 LIMIT ?;",
             std::nullopt);
        if (ttlDays >= 1)
            take("SELECT user_uuid, hash FROM blobs WHERE last_access < ? ORDER BY last_access LIMIT ?;", cutoff);
    });
    // A device's latest access may have gone with its rows.
    for (const GcCandidate& c : out) _latestAccess.erase(c.userUuid);
    return out;
}

}  // namespace vex
