// A parsed batch: the statements of the T-SQL subset that stations send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend.h"

namespace messim::sql {

// A constant as written in the batch.
struct Literal {
    enum class Kind { Null, Integer, Decimal, String, NString, Binary };
    Kind kind = Kind::Null;
    std::string text;       // the number as written (Integer, Decimal), the value in UTF-8 (String, NString), the bytes (Binary)
    bool negative = false;  // a number written with a leading minus
};

struct VariableRef {
    std::string name;  // as written, with the @
    int line = 1;
};

// @@VERSION, @@SPID and the like.
struct SystemVariable {
    std::string name;  // as written, with the @@
    int line = 1;
};

// A built-in function of constant arguments: SERVERPROPERTY('Edition'),
// DB_NAME(), SCHEMA_NAME().
struct FunctionCall {
    std::string name;
    std::vector<Literal> arguments;
    int line = 1;
};

// A column of a view a SELECT reads: its name, and the view's alias or
// (the last parts of) its name when written before it: o.name,
// sys.objects.name, [INFORMATION_SCHEMA].[TABLES].[TABLE_NAME].
struct ColumnRef {
    std::string name;
    std::vector<std::string> qualifier;
    int line = 1;
};

struct CaseExpr;
struct CastExpr;
struct Operation;

// CASE ... END and CAST(... AS type), kept apart so that an expression can
// hold expressions.
struct CaseRef {
    std::shared_ptr<const CaseExpr> body;
    int line = 1;
};
struct CastRef {
    std::shared_ptr<const CastExpr> body;
    int line = 1;
};
// An arithmetic or string operator: a + b, a - b, a * b, a / b, a % b, -a.
struct OperatorRef {
    std::shared_ptr<const Operation> body;
    int line = 1;
};

using Expr = std::variant<Literal, VariableRef, SystemVariable, FunctionCall, ColumnRef, CaseRef, CastRef, OperatorRef>;

struct Operation {
    char op = '+';               // + - * / %
    Expr left;
    std::optional<Expr> right;  // none for unary minus
};

// CAST(value AS type), CONVERT(type, value[, style]).
struct CastExpr {
    Expr value;
    ColumnType type;
    std::optional<int> style;  // CONVERT's third argument
};

// CASE [operand] WHEN a THEN b ... [ELSE c] END: with an operand, each WHEN
// is a value compared with it by =; without one, each WHEN is a condition.
struct Condition;
struct CaseExpr {
    std::optional<Expr> operand;
    std::vector<std::pair<Expr, Expr>> values;                                    // with an operand
    std::vector<std::pair<std::shared_ptr<const Condition>, Expr>> conditions;  // without one
    std::optional<Expr> otherwise;
};

// A search condition, as WHERE and CASE WHEN write it.
struct Condition {
    enum class Kind { Compare, In, Like, IsNull, And, Or, Not };
    Kind kind = Kind::Compare;
    Expr left;
    std::string op;               // Compare: = <> != < > <= >=
    std::vector<Expr> right;      // Compare and Like: one value; In: the list
    bool negated = false;         // NOT IN, NOT LIKE, IS NOT NULL
    std::shared_ptr<const Condition> first, second;  // And and Or: both; Not: first
    int line = 1;
};

// SET of session options, each ON or OFF or given a value. What this
// server keeps of them is in session_options.h.
struct SetOption {
    std::vector<std::string> options;
    bool on = false;    // the ON of `SET ... ON`
    std::string value;  // the level of TRANSACTION ISOLATION LEVEL, upper case ("READ COMMITTED")
    // The value of SET LOCK_TIMEOUT (a number or a variable).
    std::optional<Expr> lock_timeout;
    int line = 1;
};

// BEGIN TRAN, COMMIT, ROLLBACK (with TRANSACTION or WORK and a name or not).
struct TransactionStatement {
    enum class Kind { Begin, Commit, Rollback };
    Kind kind = Kind::Begin;
    std::string name;
    int line = 1;
};

// IF a <op> b: the statement after it runs only when the comparison holds.
struct If {
    Expr left;
    std::string op;  // = <> != < > <= >=
    Expr right;
    int line = 1;
};

// SET @x = value.
struct SetVariable {
    std::string name;
    Expr value;
    int line = 1;
};

struct Declaration {
    std::string name;
    ColumnType type;
    std::optional<Expr> initial;
    int line = 1;
};

struct Declare {
    std::vector<Declaration> variables;
    int line = 1;
};

struct ExecArgument {
    std::optional<std::string> parameter;  // @name of `@name = value`
    std::optional<Expr> value;             // empty for DEFAULT
    bool output = false;                   // marked OUT or OUTPUT
    int line = 1;
};

struct Exec {
    std::optional<std::string> status_variable;  // EXEC @rc = proc
    std::vector<std::string> name_parts;         // [database, [schema,]] procedure; a part may be empty (db..proc)
    std::vector<ExecArgument> arguments;
    int line = 1;
};

struct SelectItem {
    Expr value;
    std::optional<ColumnType> cast;  // CAST(value AS type), CONVERT(type, value)
    std::string alias;               // empty when none
    bool all_columns = false;        // * (or v.*: `value` is then the ColumnRef of v)
};

// The view a SELECT reads: [database.]schema.name [AS alias].
struct TableRef {
    std::vector<std::string> name_parts;
    std::string alias;
    int line = 1;
};

// [INNER] JOIN or LEFT [OUTER] JOIN of another view, ON a condition.
struct Join {
    TableRef table;
    std::shared_ptr<const Condition> on;
    bool left = false;
};

struct OrderItem {
    Expr value;  // a column, an alias, or a column's position (an integer literal)
    bool descending = false;
};

struct Select {
    std::optional<std::int64_t> top;  // TOP n
    std::vector<SelectItem> items;
    std::optional<TableRef> from;
    std::vector<Join> joins;
    std::shared_ptr<const Condition> where;
    std::vector<OrderItem> order_by;
    int line = 1;
};

// USE database: the session stays in the MES it is in (every offered name
// reaches the same procedures), so this only checks the name.
struct Use {
    std::string database;
    int line = 1;
};

// A statement that would change the database's schema or its tables'
// rows (CREATE TABLE, INSERT, ...): parsed, and refused at run time as SQL
// Server refuses a login without the permission, for messim's tables are
// its own.
struct Denied {
    std::string action;  // "CREATE TABLE", "INSERT", "DROP TABLE"
    std::string object;  // the table (or other object) it names, as written
    int line = 1;
};

using Statement = std::variant<SetOption, SetVariable, Declare, Exec, Select, Use, TransactionStatement, If, Denied>;

struct Batch {
    std::vector<Statement> statements;
};

// A batch that doesn't compile, worded as SQL Server words it. Nothing of
// such a batch runs.
struct ParseError {
    int number = 0;
    int severity = 15;
    int state = 1;
    std::string text;
    int line = 1;
};

struct ParseResult {
    Batch batch;
    std::optional<ParseError> error;
    std::size_t tokens = 0;  // in the text: a measure of what `batch` holds
};

// A variable the batch has without declaring it: a parameter of
// sp_executesql or of a prepared statement.
struct Predeclared {
    std::string name;  // with the @
    ColumnType type;
    bool output = false;  // declared OUTPUT
};

// Tokenizes and parses a batch, and checks its variables (declared before
// use, declared once, of a known type). Never throws for bad input.
ParseResult parse(std::string_view sql, const std::vector<Predeclared>& parameters = {});

// The parameter declarations of sp_executesql and sp_prepare
// ("@P1 nvarchar(16), @P2 int OUTPUT"), or the error SQL Server gives.
struct DeclarationsResult {
    std::vector<Predeclared> parameters;
    std::optional<ParseError> error;
};
DeclarationsResult parse_declarations(std::string_view text);

// The parts of a procedure's name as an RPC request names it
// ("[dbo].uspGetUnitInfo"); empty when it isn't a name.
std::vector<std::string> parse_name(std::string_view text);

}  // namespace messim::sql
