#pragma once
// The audit_log table of the node's database: one row per operation, capped
// at the newest 5,000 rows (trimmed after every write of rows). Node loop
// only, synchronous; statements bind their parameters and throw SqliteError
// as SQLite reports it (after close as well). Rows keep the order of their
// calls, queued ones included (Database::flushed).
//
// Every upload appends a row, so append() trims by a number of rows it keeps
// (_rows) rather than by finding the 5,000th newest id, which walked 5,000
// rows each time and made an append take twice as long.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"

namespace vex {

class Database;

class AuditLog {
public:
    explicit AuditLog(Database& db);
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    void append(std::int64_t ts, const std::string& op, const std::optional<std::string>& userUuid,
                const std::optional<std::string>& hash, std::int64_t size, const std::string& result,
                const std::string& detail = "");
    // A download's row, through the write-behind queue: never writes at once
    // and never fails for the database's sake (a failed flush is logged);
    // throws SqliteError after close.
    void appendLater(std::int64_t ts, const std::string& op, const std::optional<std::string>& userUuid,
                     const std::optional<std::string>& hash, std::int64_t size, const std::string& result,
                     const std::string& detail = "");
    // The newest 200 rows, newest first.
    std::vector<AuditEntry> list();

private:
    Database& _db;
    // The table's rows as the connection sees them (its open transaction
    // included), with the data version they were counted at. Counted again
    // when unknown: after a rolled-back transaction of the database's own or
    // a failed append, after rows were queued (appendLater), and when another
    // connection has committed to the file since.
    std::optional<std::int64_t> _rows;
    std::int64_t _rowsVersion = 0;
};

}  // namespace vex
