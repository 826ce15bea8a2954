/*
 * Compiles, runs and reads SQL statements and turns SQLite result codes into exceptions. A
 * Connection keeps one compiled Statement per SQL text given to prepare and lends it out again,
 * while exec builds a throwaway one. Releasing a borrowed handle resets the statement for the next
 * borrower. Transaction runs BEGIN, COMMIT and ROLLBACK through the same cache. Statements use the
 * connection's raw handle, so they are finalized before it is closed.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include "util/errors.h"

namespace vex::sqlite {
namespace {

[[noreturn]] void fail(sqlite3* db, int code) {
    throw SqliteError(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql, const DiskFullHandler* diskFull)
    : _db(db), _diskFull(diskFull) {
    // Only the first statement in sql is compiled; the null tail pointer drops any text after it.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_stmt, nullptr);
    if (rc != SQLITE_OK) fail(db, rc);
    const int n = sqlite3_column_count(_stmt);
    // emplace keeps the first entry, so a name shared by two result columns reads the leftmost.
    for (int i = 0; i < n; ++i) _columns.emplace(sqlite3_column_name(_stmt, i), i);
}

Statement::~Statement() { sqlite3_finalize(_stmt); }

void Statement::_fail() const { fail(_db, sqlite3_extended_errcode(_db)); }

Statement& Statement::bind(int pos, std::int64_t value) {
    if (sqlite3_bind_int64(_stmt, pos, value) != SQLITE_OK) _fail();
    return *this;
}

Statement& Statement::bind(int pos, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text now, so the caller's buffer may go away before
    // step().
    if (sqlite3_bind_text64(_stmt, pos, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        _fail();
    return *this;
}

Statement& Statement::bind(int pos, const std::optional<std::string>& value) {
    return value ? bind(pos, std::string_view(*value)) : bindNull(pos);
}

Statement& Statement::bindNull(int pos) {
    if (sqlite3_bind_null(_stmt, pos) != SQLITE_OK) _fail();
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The low byte of an extended code is the primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR.
    const int primary = rc & 0xff;
    if ((primary == SQLITE_FULL || primary == SQLITE_IOERR) && _diskFull && *_diskFull && (*_diskFull)()) {
        sqlite3_reset(_stmt);  // keeps the bindings
        rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
    }
    fail(_db, rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // The result repeats the last step's error, which was already raised.
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
}

int Statement::_index(std::string_view column) const {
    auto it = _columns.find(column);
    if (it == _columns.end()) throw SqliteError(SQLITE_RANGE, "no column named " + std::string(column));
    return it->second;
}

std::int64_t Statement::integer(std::string_view column) const {
    const int i = _index(column);
    if (sqlite3_column_type(_stmt, i) != SQLITE_INTEGER)
        throw SqliteError(SQLITE_MISMATCH, "column " + std::string(column) + " is not an integer");
    return sqlite3_column_int64(_stmt, i);
}

std::optional<std::int64_t> Statement::optionalInteger(std::string_view column) const {
    if (sqlite3_column_type(_stmt, _index(column)) == SQLITE_NULL) return std::nullopt;
    return integer(column);
}

std::string Statement::text(std::string_view column) const {
    const int i = _index(column);
    if (sqlite3_column_type(_stmt, i) != SQLITE_TEXT)
        throw SqliteError(SQLITE_MISMATCH, "column " + std::string(column) + " is not text");
    // Text comes before its length, since fetching it may convert it to UTF-8 and change the byte
    // count. The explicit length keeps embedded NULs.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, i));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, i)));
}

std::optional<std::string> Statement::optionalText(std::string_view column) const {
    if (sqlite3_column_type(_stmt, _index(column)) == SQLITE_NULL) return std::nullopt;
    return text(column);
}

Connection::Connection(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is read before the close. A throwing
        // constructor gets no destructor call, so the handle is released here.
        SqliteError error(rc, _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc));
        sqlite3_close_v2(_db);
        _db = nullptr;
        throw error;
    }
    sqlite3_extended_result_codes(_db, 1);
}

Connection::~Connection() {
    _statements.clear();
    if (_db) sqlite3_close_v2(_db);
}

// Two live handles for the same text would share one cursor and one set of bindings, so release
// the first before asking again.
StatementHandle Connection::prepare(std::string_view sql) {
    if (!_db) throw SqliteError(SQLITE_MISUSE, "database is closed");
    auto it = _statements.find(std::string(sql));
    if (it == _statements.end())
        it = _statements.emplace(std::string(sql), std::make_unique<Statement>(_db, sql, &_diskFull)).first;
    return StatementHandle(it->second.get());
}

void Connection::exec(std::string_view sql) {
    if (!_db) throw SqliteError(SQLITE_MISUSE, "database is closed");
    Statement(_db, sql, &_diskFull).run();
}

bool Connection::inTransaction() const { return _db && !sqlite3_get_autocommit(_db); }

Transaction::Transaction(Connection& db) : _db(db) { _db.prepare("BEGIN IMMEDIATE;")->run(); }

Transaction::~Transaction() {
    if (_done || !_db.inTransaction()) return;
    try {
        _db.prepare("ROLLBACK;")->run();
    } catch (const std::exception&) {
        // SQLite already rolled back (for example after a full disk).
    }
}

void Transaction::commit() {
    _db.prepare("COMMIT;")->run();
    // If COMMIT throws, this stays false and the destructor rolls back a transaction that is still
    // open.
    _done = true;
}

void Connection::close() {
    if (!_db) return;
    _statements.clear();
    sqlite3* db = _db;
    // Cleared first, so the object counts as closed even when sqlite3_close fails and the handle
    // goes to sqlite3_close_v2 instead.
    _db = nullptr;
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        SqliteError error(rc, sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        throw error;
    }
}

}  // namespace vex::sqlite
