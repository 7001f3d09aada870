#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mesdb/sqlite.h"

namespace messim::mesdb {
namespace {

// Makes a database file that doesn't exist yet, empty (which SQLite takes
// for a new database), readable and writable by its owner alone: it holds
// the logins' password hashes. SQLite gives the -wal and -shm files it
// makes beside it the database file's mode, so they are private too. An
// existing file keeps its mode; a name SQLite doesn't take for a file
// (":memory:", a URI) is left to it.
void create_private_file(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST) throw SqliteError("cannot create database " + path + ": " + std::strerror(errno));
}

// Turns off SQLite's count of the memory it holds, which messim never
// reads: the count takes one lock for the whole process at every
// allocation, and the reader threads then queue on it. Only a library not
// yet initialised takes the setting; otherwise it stays as it was.
void configure_library() {
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
}

[[noreturn]] void raise(sqlite3* db, std::string_view what) {
    throw SqliteError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}
}  // namespace

Connection::Connection(const std::string& path, bool create) {
    // Without SQLite's lock around every call: a connection is used by one
    // thread at a time (see sqlite.h).
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    configure_library();
    if (create) create_private_file(path);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string message = "cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(message);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Other messim commands (fault set, unit hold) write while `serve` runs.
    sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection() {
    kept_.clear();  // every statement is finalized before the connection closes
    sqlite3_close(db_);
}

void Connection::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw SqliteError(text);
    }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

Reused Connection::reuse(std::string_view sql) {
    auto it = kept_.find(sql);
    if (it == kept_.end()) it = kept_.emplace(std::string(sql), std::make_unique<Statement>(db_, sql)).first;
    return Reused(*it->second);
}

std::int64_t Connection::changes() const { return sqlite3_changes(db_); }

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        raise(db, "prepare");
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        raise(db_, "bind");
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) raise(db_, "bind");
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) raise(db_, "bind");
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_, "step");
}

void Statement::run() {
    while (step()) {
    }
}

std::string Statement::text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Transaction::Transaction(Connection& db) : db_(db) { db_.reuse("BEGIN IMMEDIATE")->run(); }

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.reuse("ROLLBACK")->run();
        } catch (...) {
            // Nothing to do: SQLite has already rolled back what it couldn't keep.
        }
    }
}

void Transaction::commit() {
    db_.reuse("COMMIT")->run();
    done_ = true;
}

}  // namespace messim::mesdb
