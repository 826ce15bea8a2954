#include "storage/blob_table.h"

#include <algorithm>
#include <limits>

#include "storage/database.h"
#include "storage/sqlite.h"

namespace vex {

namespace {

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

BlobTable::BlobTable(Database& db) : _db(db) {
    _loadUsage();
    _db.onRollback([this] { _usageForgotten = true; });
}

// stat, userUsage, globalUsage and summaryOf (after its first ask) neither
// see nor change what the queue of reads' bookkeeping changes (access times);
// every other call writes the queue first.

std::optional<BlobStat> BlobTable::stat(const std::string& userUuid, const std::string& hash) {
    auto st = _db.outsideQueue().prepare("SELECT size FROM blobs WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    if (!st->step()) return std::nullopt;
    return BlobStat{st->integer("size")};
}

void BlobTable::insert(const std::string& userUuid, const std::string& hash, std::int64_t size, std::int64_t now) {
    auto& db = _db.flushed();
    const auto before = _countedSize(userUuid, hash);
    {
        auto st = db.prepare(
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

std::optional<std::int64_t> BlobTable::_countedSize(const std::string& userUuid, const std::string& hash) {
    auto st = _db.outsideQueue().prepare("SELECT size, refcount, state FROM blobs WHERE user_uuid = ? AND hash = ?;");
    st->bind(1, userUuid).bind(2, hash);
    if (!st->step()) return std::nullopt;
    // The conditions of userUsage.
    if (st->integer("refcount") <= 0 || st->text("state") != "present") return std::nullopt;
    return st->integer("size");
}

void BlobTable::_account(const std::string& userUuid, std::optional<std::int64_t> before,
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

void BlobTable::_loadUsage() {
    _usageDataVersion = _db.dataVersion();
    _usageForgotten = false;
    _latestAccess.clear();
    std::unordered_map<std::string, UsageSums> totals;
    // The conditions of userUsage, for every device at once.
    auto st = _db.outsideQueue().prepare(
        "SELECT user_uuid, COALESCE(SUM(size),0) AS b, COUNT(*) AS c FROM blobs "
        "WHERE refcount > 0 AND state = 'present' GROUP BY user_uuid;");
    while (st->step()) totals.emplace(st->text("user_uuid"), UsageSums{st->integer("b"), st->integer("c")});
    _usage = std::move(totals);
}

void BlobTable::_reloadUsageIfStale() {
    // data_version moves only when another connection committed to the file.
    if (_usageForgotten || _db.dataVersion() != _usageDataVersion) _loadUsage();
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
    const auto before = _countedSize(userUuid, hash);
    {
        auto st = db.prepare("UPDATE blobs SET refcount = ? WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, count - 1).bind(2, userUuid).bind(3, hash);
        st->run();
    }
    _account(userUuid, before, _countedSize(userUuid, hash));
    return count - 1;
}

void BlobTable::markPendingDelete(const std::string& userUuid, const std::string& hash) {
    auto& db = _db.flushed();
    const auto before = _countedSize(userUuid, hash);
    {
        auto st =
            db.prepare("UPDATE blobs SET refcount = 0, state = 'pending_delete' WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, userUuid).bind(2, hash);
        st->run();
    }
    _account(userUuid, before, std::nullopt);
}

UsageSums BlobTable::userUsage(const std::string& userUuid) {
    _reloadUsageIfStale();
    auto it = _usage.find(userUuid);
    return it == _usage.end() ? UsageSums{} : it->second;
}

UsageSums BlobTable::globalUsage() {
    _reloadUsageIfStale();
    UsageSums total;
    for (const auto& [user, sums] : _usage) {
        total.bytes += sums.bytes;
        total.files += sums.files;
    }
    return total;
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
    _reloadUsageIfStale();
    UserBlobSummary out;
    if (auto it = _usage.find(userUuid); it != _usage.end()) out.usage = it->second;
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
    auto& db = _db.flushed();
    const auto before = _countedSize(userUuid, hash);
    {
        auto st = db.prepare("DELETE FROM blobs WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, userUuid).bind(2, hash);
        st->run();
    }
    _account(userUuid, before, std::nullopt);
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
    _usage.erase(userUuid);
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

std::vector<GcCandidate> BlobTable::collectGarbage(std::int64_t ttlDays) {
    auto& db = _db.flushed();  // access times decide what has expired
    const std::int64_t cutoff = gcCutoff(_clock(), ttlDays);
    std::vector<GcCandidate> out;
    {
        auto st = db.prepare("SELECT user_uuid, hash FROM blobs WHERE " VEX_GC_CONDITION ";");
        st->bind(1, ttlDays).bind(2, cutoff);
        while (st->step()) out.push_back({st->text("hash"), st->text("user_uuid")});
    }
    {
        auto st = db.prepare("DELETE FROM blobs WHERE " VEX_GC_CONDITION ";");
        st->bind(1, ttlDays).bind(2, cutoff);
        st->run();
    }
    if (!out.empty()) _loadUsage();  // rare, and may remove rows that counted
    return out;
}

}  // namespace vex
