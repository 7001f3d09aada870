// The seam between the TDS side of messim (protocol/, server/) and the
// database side (sql/, mes/). The TDS side knows nothing of SQL or SQLite;
// the database side knows nothing of packets or tokens. Everything that
// crosses is plain data in UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace messim {

// Column types a batch can produce. `length` is the declared length in
// characters for NVarChar and VarChar (as in nvarchar(4000)); unused otherwise.
enum class TypeKind { Int, NVarChar, VarChar };

struct ColumnType {
    TypeKind kind = TypeKind::Int;
    int length = 0;
};

// A cell: NULL, an integer, or text in UTF-8 (the TDS side encodes it for
// the column's type: UCS-2 for nvarchar, the collation's code page for varchar).
using Value = std::variant<std::monostate, std::int64_t, std::string>;

struct Column {
    std::string name;  // empty for an unnamed SELECT expression
    ColumnType type;
};

struct ResultSet {
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;
};

// An ERROR token (is_error) or an INFO token, worded as SQL Server words it.
struct Message {
    int number = 0;
    int state = 1;
    int severity = 16;
    std::string text;
    std::string procedure;  // empty outside a procedure
    int line = 1;
    bool is_error = true;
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

using Event = std::variant<ResultSet, Message, Done, ReturnStatus, Delay, Disconnect>;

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

    // Runs one SQL batch. Never throws for bad SQL: syntax and run-time
    // errors come back as Message events, and the session stays usable.
    virtual BatchReply run_batch(std::string_view sql_utf8, const SessionInfo& session) = 0;
};

}  // namespace messim
