#include "workflow/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace veldan::workflow {

namespace {

// Long enough to absorb the other thread's (or process's) writes; beyond it the caller gets
// the "database is locked" failure.
constexpr int BUSY_TIMEOUT_MS = 30000;

void execute_on(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

// What the write-ahead log is cut back to once its pages are in the database: a job of a
// million files passes gigabytes through it, which would otherwise stay on disk, and be read
// again whole by the next start-up when the program ended without emptying it.
constexpr const char* WAL_SIZE_LIMIT = "PRAGMA journal_size_limit=16777216";

// Pages a delete frees are zeroed only where that costs no extra write: a library built to
// overwrite them all would pass every piece of a card's list that a save lets go through the
// log a second time, as zeros, in the transaction of the save.
constexpr const char* FREED_PAGES = "PRAGMA secure_delete=FAST";

// Opened with the busy timeout and in WAL mode, so that readers never wait for the writer.
sqlite3* open_database(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    try {
        check(db, code);
        check(db, sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS));
        execute_on(db, "PRAGMA busy_timeout=30000");
        execute_on(db, "PRAGMA journal_mode=WAL");
        execute_on(db, WAL_SIZE_LIMIT);
        execute_on(db, FREED_PAGES);
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    return db;
}

const char* synchronous_pragma(Sync sync) {
    return sync == Sync::full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
}

// An empty view may carry no pointer at all, which SQLite would store as NULL.
const char* text_bytes(std::string_view text) { return text.data() != nullptr ? text.data() : ""; }

}  // namespace

void check(sqlite3* db, int code) {
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
    const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int primary = code & 0xff;
    const bool disk_full =
        primary == SQLITE_FULL || (primary == SQLITE_IOERR && db != nullptr && sqlite3_system_errno(db) == ENOSPC);
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    if (disk_full && file != nullptr && *file != '\0') {
        throw DatabaseError(code, "Disco cheio: não foi possível gravar o banco de dados de trabalhos " +
                                      std::string(file) + ". Libere espaço nesse disco. (" + text + ")");
    }
    throw DatabaseError(code, text);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
    check(db_, sqlite3_bind_text(stmt_, index, text_bytes(text), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_in_place(int index, std::string_view text) {
    check(db_, sqlite3_bind_text(stmt_, index, text_bytes(text), static_cast<int>(text.size()), SQLITE_STATIC));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(stmt_);
    check(db_, code);
    return code == SQLITE_ROW;
}

std::string Statement::text(int column) const { return std::string(view(column)); }

std::string_view Statement::view(int column) const {
    const auto* bytes = sqlite3_column_text(stmt_, column);
    if (bytes == nullptr) return {};
    return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

void Statement::reset() {
    // The code repeats the failure of the last step, which already reached its caller.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

ValueReader::ValueReader(const Session& session, const char* table, const char* column, std::int64_t rowid)
    : db_(session.db_) {
    check(db_, sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob_));
}

ValueReader::~ValueReader() { sqlite3_blob_close(blob_); }

std::uint64_t ValueReader::size() const { return static_cast<std::uint64_t>(sqlite3_blob_bytes(blob_)); }

void ValueReader::read(const std::function<void(std::string_view)>& sink, std::size_t piece) const {
    std::string buffer;
    const std::uint64_t total = size();
    for (std::uint64_t done = 0; done < total;) {
        buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - done)));
        check(db_, sqlite3_blob_read(blob_, buffer.data(), static_cast<int>(buffer.size()), static_cast<int>(done)));
        sink(buffer);
        done += buffer.size();
    }
}

Connection::Connection(const std::filesystem::path& path, Sync sync)
    : db_(open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
    try {
        if (sync == Sync::normal) execute(synchronous_pragma(sync));
        execute("BEGIN");
        open_transaction_ = true;
    } catch (...) {
        sqlite3_close_v2(db_);
        throw;
    }
}

Connection::~Connection() {
    // Only reached with the transaction still open when the work failed; the failure already
    // travels to the caller, so a failing rollback has nothing to add.
    if (open_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
}

void Connection::execute(const char* sql) { execute_on(db_, sql); }

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

void Connection::commit() {
    execute("COMMIT");
    open_transaction_ = false;
}

Session::Session(const std::filesystem::path& path) : db_(open_database(path, SQLITE_OPEN_READWRITE)) {}

Session::~Session() {
    statements_.clear();
    sqlite3_close_v2(db_);
}

Statement& Session::statement(std::string_view sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        found = statements_.emplace(std::string(sql), std::make_unique<Statement>(db_, sql)).first;
    } else {
        found->second->reset();
    }
    return *found->second;
}

void Session::begin(Sync sync) {
    // The setting belongs to the connection and costs no disk access; it is set only on change.
    if (sync_ != sync) {
        execute(synchronous_pragma(sync));
        sync_ = sync;
    }
    execute("BEGIN");
}

std::int64_t Session::changes() const { return sqlite3_changes64(db_); }

void Session::commit() {
    // A statement left in the middle of its rows would keep its read open past the transaction.
    reset_statements();
    execute("COMMIT");
}

void Session::rollback() {
    reset_statements();
    // Without a transaction open (BEGIN itself failed) there is nothing to undo.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Session::execute(const char* sql) { execute_on(db_, sql); }

void Session::empty_log() { execute("PRAGMA wal_checkpoint(TRUNCATE)"); }

void Session::reset_statements() {
    for (auto& [sql, statement] : statements_) statement->reset();
}

}  // namespace veldan::workflow
