#pragma once
// A thin layer over the SQLite C interface: one connection, its prepared statements, and the
// error that carries SQLite's own text. Values only ever reach SQL as bound parameters.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace veldan::workflow {

// Any failure of the database (locked past the busy timeout, disk full, damaged file), with
// SQLite's result code and message.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1.
    Statement& bind(int index, std::string_view text);
    // The same for a large text that outlives the statement's step: SQLite reads it in place
    // instead of taking a copy.
    Statement& bind_in_place(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    // Runs to the next row: true when there is one, false when the statement is done.
    bool step();
    // Columns are numbered from 0. A NULL text reads as empty.
    std::string text(int column) const;
    // The same text where SQLite holds it, valid until the next step or reset.
    std::string_view view(int column) const;
    std::int64_t integer(int column) const;
    // Ready to run again: no row pending, no parameter bound.
    void reset();

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Session;

// A text or blob value of one row read where it lies, a piece at a time, never whole. Valid
// until the transaction that opened it ends.
class ValueReader {
public:
    // Throws DatabaseError, with SQLite's text, when the row is gone or its value is of
    // another type.
    ValueReader(const Session& session, const char* table, const char* column, std::int64_t rowid);
    ~ValueReader();
    ValueReader(const ValueReader&) = delete;
    ValueReader& operator=(const ValueReader&) = delete;

    std::uint64_t size() const;
    // Hands the value to `sink` in order, in pieces of at most `piece` bytes.
    void read(const std::function<void(std::string_view)>& sink, std::size_t piece = 256 * 1024) const;

private:
    sqlite3* db_;
    sqlite3_blob* blob_ = nullptr;
};

// How hard a commit waits for the disk. `full` syncs the WAL at every commit: the commit
// survives a power cut. `normal` leaves the sync to the next full commit or checkpoint: a
// power cut may roll the last such commits back, but never damages the file.
enum class Sync { full, normal };

// An open connection inside one transaction. The transaction is committed only by commit();
// a connection that goes away without it rolls the work back. Either way it is closed.
class Connection {
public:
    // Opens (creating the file when missing) with the busy timeout and WAL journal, and begins
    // the transaction.
    explicit Connection(const std::filesystem::path& path, Sync sync = Sync::full);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs SQL text without parameters: pragmas, schema, transaction control.
    void execute(const char* sql);
    Statement prepare(std::string_view sql);
    void commit();

private:
    sqlite3* db_ = nullptr;
    bool open_transaction_ = false;
};

// A connection kept open for many transactions, with each statement prepared once. Not safe
// for concurrent use: its owner serialises the calls.
class Session {
public:
    // Opens an existing database with the busy timeout and WAL journal.
    explicit Session(const std::filesystem::path& path);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The statement for `sql`, prepared at its first use, reset and ready to bind.
    Statement& statement(std::string_view sql);
    void begin(Sync sync);
    // Rows the last INSERT, UPDATE or DELETE of this connection wrote.
    std::int64_t changes() const;
    void commit();
    // Leaves the database as it was before begin(); never fails.
    void rollback();
    // Outside a transaction: moves every page of the write-ahead log into the database and
    // empties the log, unless another connection still reads from it.
    void empty_log();

private:
    friend class ValueReader;
    void execute(const char* sql);
    void reset_statements();

    sqlite3* db_ = nullptr;
    std::optional<Sync> sync_;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

// Throws DatabaseError for a result code that is not a success.
void check(sqlite3* db, int code);

}  // namespace veldan::workflow
