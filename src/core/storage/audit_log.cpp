#include "storage/audit_log.h"

#include "storage/database.h"
#include "storage/sqlite.h"

namespace vex {

namespace {

constexpr std::int64_t kAuditKeep = 5000;

// The trim after a flush of queued rows: one per flush, after its rows.
constexpr const char* kTrimKey = "audit_log trim";

struct Row {
    std::int64_t ts;
    std::string op;
    std::optional<std::string> userUuid;
    std::optional<std::string> hash;
    std::int64_t size;
    std::string result;
    std::string detail;
};

void insert(sqlite::Connection& db, const Row& a) {
    auto st = db.prepare(
        "INSERT INTO audit_log (ts, op, user_uuid, hash, size, result, detail) VALUES (?, ?, ?, ?, ?, ?, ?);");
    st->bind(1, a.ts).bind(2, a.op).bind(3, a.userUuid).bind(4, a.hash).bind(5, a.size).bind(6, a.result);
    st->bind(7, a.detail);
    st->run();
}

void dropAllButNewest(sqlite::Connection& db) {
    // Keeps the newest kAuditKeep rows by id: the same rows as "id NOT IN (the
    // newest kAuditKeep ids)", found through the primary key instead of a
    // list of 5,000 ids. With fewer rows the bound is NULL and nothing goes.
    auto st = db.prepare(
        "DELETE FROM audit_log WHERE id < (SELECT id FROM audit_log ORDER BY id DESC LIMIT 1 OFFSET ?);");
    st->bind(1, kAuditKeep - 1);
    st->run();
}

std::int64_t countRows(sqlite::Connection& db) {
    auto st = db.prepare("SELECT count(*) AS n FROM audit_log;");
    st->step();
    return st->integer("n");
}

}  // namespace

AuditLog::AuditLog(Database& db) : _db(db) {
    _db.onRollback([this] { _rows.reset(); });
}

void AuditLog::append(std::int64_t ts, const std::string& op, const std::optional<std::string>& userUuid,
                      const std::optional<std::string>& hash, std::int64_t size, const std::string& result,
                      const std::string& detail) {
    auto& db = _db.flushed();  // earlier rows keep the earlier ids
    try {
        _db.inTransaction([&] {
            const std::int64_t version = _db.dataVersion();
            if (!_rows || version != _rowsVersion) {
                _rows = countRows(db);
                _rowsVersion = version;
            }
            insert(db, {ts, op, userUuid, hash, size, result, detail});
            ++*_rows;
            if (*_rows <= kAuditKeep) return;
            // The oldest by id: what is left are the newest kAuditKeep.
            auto st = db.prepare("DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log ORDER BY id LIMIT ?);");
            st->bind(1, *_rows - kAuditKeep);
            st->run();
            _rows = kAuditKeep;
        });
    } catch (...) {
        _rows.reset();
        throw;
    }
}

void AuditLog::appendLater(std::int64_t ts, const std::string& op, const std::optional<std::string>& userUuid,
                           const std::optional<std::string>& hash, std::int64_t size, const std::string& result,
                           const std::string& detail) {
    _rows.reset();  // the queue's flush adds rows that this object does not see
    _db.afterNextFlush(kTrimKey, dropAllButNewest);
    _db.writeLater([row = Row{ts, op, userUuid, hash, size, result, detail}](
                       sqlite::Connection& db) { insert(db, row); });
}

std::vector<AuditEntry> AuditLog::list() {
    auto st = _db.flushed().prepare(
        "SELECT id, ts, op, user_uuid, hash, size, result, detail FROM audit_log "
        "ORDER BY id DESC LIMIT ? OFFSET ?;");
    st->bind(1, std::int64_t(listLimits::audit)).bind(2, std::int64_t(0));
    std::vector<AuditEntry> out;
    while (st->step())
        out.push_back({st->integer("ts"), st->text("op"), st->optionalText("user_uuid"), st->optionalText("hash"),
                       st->integer("size"), st->text("result"), st->text("detail")});
    return out;
}

}  // namespace vex
