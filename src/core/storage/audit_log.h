#pragma once
// The audit_log table of the node's database: one row per operation, capped
// at the newest 5,000 rows (trimmed after every write of rows). Node loop
// only, synchronous; statements bind their parameters and throw SqliteError
// as SQLite reports it (after close as well). Rows keep the order of their
// calls, queued ones included (Database::flushed).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"

namespace vex {

class Database;

class AuditLog {
public:
    explicit AuditLog(Database& db) : _db(db) {}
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
};

}  // namespace vex
