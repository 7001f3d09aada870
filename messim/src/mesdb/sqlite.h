// A thin owning wrapper over the SQLite C API: a connection and prepared
// statements, with every failure turned into a std::runtime_error that names
// what failed. Values are always bound as parameters, never spliced into SQL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace messim::mesdb {

class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Statement;
class Reused;

// Used by one thread at a time (its kept statements are not guarded); its
// owner sees to that, as Store does with a mutex or by lending it to one
// caller at a time.
class Connection {
public:
    // Opens (creating when `create`) the database file at `path`.
    Connection(const std::string& path, bool create);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs SQL without parameters (schema, pragmas, BEGIN/COMMIT).
    void exec(const char* sql);
    Statement prepare(std::string_view sql);
    // The statement for `sql`, prepared at its first use and kept by this
    // connection; it is reset, and its parameters cleared, when the Reused
    // that lends it ends. One lease of a text at a time.
    Reused reuse(std::string_view sql);
    std::int64_t changes() const;
    sqlite3* handle() const { return db_; }

private:
    // Looked up by the text as given, without making a string of it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> kept_;
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in SQLite.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind_null(int index);

    // Steps once; true while there is a row to read.
    bool step();
    // Steps to the end (for statements that return no rows).
    void run();

    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::int64_t integer(int column) const;
    bool is_null(int column) const;

    // Back to the start, with every parameter NULL.
    void reset();

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A kept statement on loan from its connection (see Connection::reuse).
class Reused {
public:
    explicit Reused(Statement& statement) : statement_(statement) {}
    ~Reused() { statement_.reset(); }
    Reused(const Reused&) = delete;
    Reused& operator=(const Reused&) = delete;
    Statement* operator->() { return &statement_; }
    Statement& operator*() { return statement_; }

private:
    Statement& statement_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() was called.
class Transaction {
public:
    explicit Transaction(Connection& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& db_;
    bool done_ = false;
};

}  // namespace messim::mesdb
