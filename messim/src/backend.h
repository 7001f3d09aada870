// The seam between the TDS side of messim (protocol/, server/) and the
// database side (sql/, mesdb/). The TDS side knows nothing of SQL or SQLite;
// the database side knows nothing of packets or tokens. Everything that
// crosses is plain data in UTF-8, where a lone UTF-16 surrogate (which
// nvarchar keeps as any other unit) is written in its three-byte form, as
// WTF-8 writes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace messim {

// Column and parameter types. `length` is the declared length in UTF-16
// units for NVarChar (as in nvarchar(4000)), in bytes for VarChar and VarBinary,
// kMaxLength for (max); `precision` and `scale` belong to Decimal, `scale`
// also to Time, DateTime2 and DateTimeOffset (the digits of a second, 0 to
// 7). Int is SQL Server's int (and the smaller integers), BigInt its bigint.
enum class TypeKind {
    Int, NVarChar, VarChar, BigInt, Bit, Float, Decimal, VarBinary,
    Date, Time, DateTime, SmallDateTime, DateTime2, DateTimeOffset, UniqueIdentifier,
};

// A type's name as SQL Server's messages write it: "datetime2".
inline const char* type_name(TypeKind kind) {
    switch (kind) {
        case TypeKind::Date: return "date";
        case TypeKind::Time: return "time";
        case TypeKind::DateTime: return "datetime";
        case TypeKind::SmallDateTime: return "smalldatetime";
        case TypeKind::DateTime2: return "datetime2";
        case TypeKind::DateTimeOffset: return "datetimeoffset";
        case TypeKind::UniqueIdentifier: return "uniqueidentifier";
        case TypeKind::Int: return "int";
        case TypeKind::BigInt: return "bigint";
        case TypeKind::Bit: return "bit";
        case TypeKind::Float: return "float";
        case TypeKind::Decimal: return "numeric";
        case TypeKind::NVarChar: return "nvarchar";
        case TypeKind::VarChar: return "varchar";
        case TypeKind::VarBinary: return "varbinary";
    }
    return "int";
}

// The date and time types, which hold a Moment.
inline bool is_temporal(TypeKind k) {
    return k == TypeKind::Date || k == TypeKind::Time || k == TypeKind::DateTime || k == TypeKind::SmallDateTime ||
           k == TypeKind::DateTime2 || k == TypeKind::DateTimeOffset;
}

inline constexpr int kMaxLength = -1;

struct ColumnType {
    TypeKind kind = TypeKind::Int;
    int length = 0;
    int precision = 0;
    int scale = 0;
};

// A date and a time of day as SQL Server's date and time types hold them:
// `days` since 0001-01-01, `ticks` of 100 ns since midnight (below
// kTicksPerDay), and for datetimeoffset the offset from UTC in minutes
// (`days` and `ticks` are then the local date and time). A type without a
// date has days 0; one without a time, ticks 0.
struct Moment {
    std::int32_t days = 0;
    std::int64_t ticks = 0;
    std::int16_t offset_minutes = 0;
    bool operator==(const Moment&) const = default;
};

inline constexpr std::int64_t kTicksPerDay = 864'000'000'000;

// A cell: NULL, an integer (Int, BigInt, Bit), a Moment (the date and time
// types), or a string: text in UTF-8 for NVarChar and VarChar (the TDS side
// encodes it for the column's type: UCS-2 for nvarchar, the collation's code
// page for varchar), the number as written for Float and Decimal ("-12.50"),
// the bytes for VarBinary, the 16 bytes of a UniqueIdentifier in the order
// its text shows them.
using Value = std::variant<std::monostate, std::int64_t, std::string, Moment>;

// A value as a client typed it, before it is converted to wherever it goes:
// what a literal in a batch or a parameter of a remote procedure call holds.
struct TypedValue {
    enum class Kind { Null, Int, Numeric, Text, Binary, Temporal, Guid };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    std::string text;       // Numeric: the number as written, with any sign; Text: UTF-8; Binary: the bytes;
                            // Guid: the 16 bytes in the order of its text
    bool national = false;  // Text that is nvarchar
    Moment moment{};        // Temporal
    ColumnType temporal{};  // Temporal: which date or time type, and its scale
};

struct Column {
    std::string name;  // empty for an unnamed SELECT expression
    ColumnType type;
};

struct ResultSet {
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;
};

// A message's severity (class) and state, each a type of its own so that a
// call can't give one for the other.
struct Severity {
    int value;
};
struct State {
    int value;
};

// An ERROR token (is_error) or an INFO token, worded as SQL Server words it.
// Made with error() or info(), which name every number they take.
struct Message {
    int number = 0;
    int state = 1;
    int severity = 16;
    std::string text;
    std::string procedure;  // empty outside a procedure
    int line = 1;
    bool is_error = true;

    Message() = default;

    static Message error(int number, Severity severity, State state, std::string text, int line = 1,
                         std::string procedure = {}) {
        return Message(number, severity, state, std::move(text), line, std::move(procedure), true);
    }
    static Message info(int number, Severity severity, State state, std::string text, int line = 1,
                        std::string procedure = {}) {
        return Message(number, severity, state, std::move(text), line, std::move(procedure), false);
    }

private:
    Message(int number, Severity severity, State state, std::string text, int line, std::string procedure,
            bool is_error)
        : number(number),
          state(state.value),
          severity(severity.value),
          text(std::move(text)),
          procedure(std::move(procedure)),
          line(line),
          is_error(is_error) {}
};

// DONE (statement level), DONEINPROC (a statement inside a procedure) or
// DONEPROC (the end of a procedure). The TDS side sets DONE_MORE on every
// Done but the last one of a reply; `error` becomes DONE_ERROR.
struct Done {
    enum class Kind { Statement, InProc, Proc };
    Kind kind = Kind::Statement;
    bool error = false;
    std::optional<std::uint64_t> row_count;  // DONE_COUNT when set
};

// RETURNSTATUS of an EXEC.
struct ReturnStatus {
    std::int32_t value = 0;
};

// Injected faults: wait this long before sending what follows (without
// holding up any other connection), or drop the connection at this point.
struct Delay {
    std::chrono::milliseconds duration{0};
};
struct Disconnect {};

// RETURNVALUE: an output parameter's value at the end of a remote procedure
// call, in the type the client declared for it.
struct ReturnValue {
    std::uint16_t ordinal = 0;  // the parameter's position in the call, from 0
    std::string name;           // as the client named it, with the @; may be empty
    ColumnType type;
    Value value;
};

// The session's transaction began, or ended with COMMIT or ROLLBACK. The TDS
// side tells the client (ENVCHANGE 8, 9, 10) under `descriptor`.
struct TransactionChange {
    enum class Kind { Begin, Commit, Rollback };
    Kind kind = Kind::Begin;
    std::uint64_t descriptor = 0;
};

using Event = std::variant<ResultSet, Message, Done, ReturnStatus, Delay, Disconnect, ReturnValue, TransactionChange>;

// One stored-procedure call of a batch, for the request log line.
struct ProcCall {
    std::string procedure;               // as resolved, e.g. "dbo.uspGetUnitInfo"
    std::vector<std::string> arguments;  // decoded, printable
    std::optional<int> return_code;      // @RETURN, when the procedure set it
};

// Everything a batch produced, in wire order. The last event is a Done or a
// Disconnect.
struct BatchReply {
    std::vector<Event> events;
    std::vector<ProcCall> calls;
};

// Who sent a batch.
struct SessionInfo {
    std::string peer;      // "127.0.0.1:53412"
    std::string login;     // the user name of the login
    std::string database;  // the current database
    int spid = 0;          // the session's number, as @@SPID shows it
    std::string server;    // the server's name, as @@SERVERNAME shows it
};

// One parameter of a remote procedure call: named (`@SN`) or not, typed as
// the client declared it, marked when the client wants its value back.
struct RpcParameter {
    std::string name;
    ColumnType type;
    TypedValue value;
    bool output = false;
};

// A remote procedure call: a procedure by name, or one of the system
// procedures by number (`procedure_id`, then `procedure` is empty):
// 10 sp_executesql, 11 sp_prepare, 12 sp_execute, 13 sp_prepexec,
// 14 sp_prepexecrpc, 15 sp_unprepare.
struct RpcCall {
    std::string procedure;
    std::uint16_t procedure_id = 0;
    std::vector<RpcParameter> parameters;
};

// A transaction-manager request. `begin_new`: a commit or rollback that
// opens the next transaction at once.
struct TransactionRequest {
    enum class Kind { Begin, Commit, Rollback };
    Kind kind = Kind::Begin;
    bool begin_new = false;
};

// Stops a request that waits for another connection. The TDS side raises
// it (on ATTENTION, or when the connection closes) from its own thread while
// the request runs on another; a wait sees it and gives up at once, and no
// procedure call starts after it. The TDS side clears it before each
// request.
class Interrupt {
public:
    void raise() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
            wake = wake_;
        }
        if (wake) wake();
    }
    bool raised() const {
        std::lock_guard lock(mutex_);
        return raised_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        raised_ = false;
    }
    // For a wait: while it lasts, raise() calls `wake` (outside this
    // object's lock, so that `wake` may take the wait's own); nullptr when
    // it ends.
    void on_raise(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }

private:
    mutable std::mutex mutex_;
    bool raised_ = false;
    std::function<void()> wake_;
};

// One connection's side of the database: its open transaction, its prepared
// statements, its session options. Used by one thread at a time (but for
// interrupt(), which any thread may raise); destroying it rolls back what it
// has not committed, as a dropped connection does. Never throws for bad
// requests: errors come back as Message events.
class BackendSession {
public:
    virtual ~BackendSession() = default;
    virtual BatchReply run_batch(std::string_view sql_utf8) = 0;
    // The calls of one RPC request, in order, as one reply; a call that
    // drops the connection ends it.
    virtual BatchReply run_rpc(const std::vector<RpcCall>& calls) = 0;
    virtual BatchReply run_transaction_request(const TransactionRequest& request) = 0;
    // Puts the session back as its login left it, before the request that
    // asks for it runs (a pooled connection handed to its next user): its
    // SET options, its prepared statements, its database. An open
    // transaction is rolled back, unless `keep_transaction`. Returns what
    // the client is to be told of that (the rollback).
    virtual std::vector<Event> reset(bool keep_transaction) = 0;
    // True when this batch, or these calls, are known before they run to
    // be small and to need nothing another connection may hold (no lock,
    // no writer): they end at once, and may run on a thread that serves
    // sockets. False when unsure.
    virtual bool is_quick(std::string_view /*sql_utf8*/) { return false; }
    virtual bool is_quick(const std::vector<RpcCall>& /*calls*/) { return false; }
    Interrupt& interrupt() { return interrupt_; }

private:
    Interrupt interrupt_;
};

// The database side, as the TDS side uses it. Implementations are safe to
// call from several threads at once.
class Backend {
public:
    virtual ~Backend() = default;

    // True when the user exists and the password matches its stored hash.
    // Slow by design (a password hash); a wrong password and an unknown user
    // always cost the full check. Called on threads that run nothing else.
    virtual bool verify_login(std::string_view user, std::string_view password) = 0;

    // True when this password is recognised at once as one that
    // verify_login accepted before for this user, its stored hash unchanged:
    // the login then needs no full check. False says nothing either way
    // (verify_login decides). Fast enough for the threads that serve
    // connections.
    virtual bool recognise_login(std::string_view /*user*/, std::string_view /*password*/) { return false; }

    // True when `name` is a database this server offers (compared without
    // regard to letter case, as SQL Server does).
    virtual bool has_database(std::string_view name) = 0;

    // The database side of a connection that has logged in.
    virtual std::unique_ptr<BackendSession> open_session(const SessionInfo& session) = 0;

    // Runs one SQL batch in a session of its own.
    BatchReply run_batch(std::string_view sql_utf8, const SessionInfo& session) {
        return open_session(session)->run_batch(sql_utf8);
    }
};

}  // namespace messim
