#pragma once
// A thin RAII layer over the SQLite C API. Statements take their values only
// through positional bindings; rows are read by column name and a value of
// the wrong storage type is an error, never a silent conversion. Every SQLite
// failure is raised as SqliteError carrying SQLite's own message.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace vex::sqlite {

// Called when a statement failed for lack of disk space (or a write error
// that may be one); returns true when it freed space, and the statement is
// then run once more. A statement that failed changed nothing, so running it
// again is safe.
using DiskFullHandler = std::function<bool()>;

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql, const DiskFullHandler* diskFull = nullptr);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Positions start at 1. Each returns *this so bindings can be chained.
    Statement& bind(int pos, std::int64_t value);
    Statement& bind(int pos, std::string_view value);
    Statement& bind(int pos, const std::string& value) { return bind(pos, std::string_view(value)); }
    Statement& bind(int pos, const char* value) { return bind(pos, std::string_view(value)); }
    Statement& bind(int pos, const std::optional<std::string>& value);  // absent binds NULL
    Statement& bindNull(int pos);

    // Advances to the next row: true when a row is available, false when done.
    bool step();
    // Steps to completion, ignoring any rows.
    void run();
    // Back to the start with all bindings cleared.
    void reset();

    // Columns of the current row, by name.
    std::int64_t integer(std::string_view column) const;
    std::optional<std::int64_t> optionalInteger(std::string_view column) const;  // NULL is absent
    std::string text(std::string_view column) const;
    std::optional<std::string> optionalText(std::string_view column) const;  // NULL is absent

private:
    int _index(std::string_view column) const;
    [[noreturn]] void _fail() const;
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
    const DiskFullHandler* _diskFull;
    std::map<std::string, int, std::less<>> _columns;
};

// Resets a borrowed statement when the borrower is done with it, so that no
// half-read statement keeps a read snapshot open (which would pin the WAL).
struct ResetOnRelease {
    void operator()(Statement* s) const { s->reset(); }
};
using StatementHandle = std::unique_ptr<Statement, ResetOnRelease>;

class Connection {
public:
    // Opens (creating if missing) the database file.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A prepared statement for this SQL text, kept for reuse, handed out with
    // no bindings and reset again when the handle goes away. The handle must
    // not outlive the connection.
    StatementHandle prepare(std::string_view sql);
    // Runs a statement without parameters to completion.
    void exec(std::string_view sql);
    // Finalizes the statements and closes the connection; later calls do nothing.
    void close();
    bool isOpen() const { return _db != nullptr; }
    // See DiskFullHandler; applies to every statement of this connection.
    void setDiskFullHandler(DiskFullHandler handler) { _diskFull = std::move(handler); }
    // True while a transaction is open on this connection.
    bool inTransaction() const;

private:
    sqlite3* _db = nullptr;
    DiskFullHandler _diskFull;
    std::unordered_map<std::string, std::unique_ptr<Statement>> _statements;
};

// One transaction (BEGIN IMMEDIATE): commit() makes it take effect; a
// transaction that goes away uncommitted (an exception) is rolled back.
// Transactions do not nest.
class Transaction {
public:
    explicit Transaction(Connection& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& _db;
    bool _done = false;
};

}  // namespace vex::sqlite
