// The batch runner: walks the parsed statements, keeps the batch's
// variables, binds EXEC arguments to the procedure's parameters with SQL
// Server's conversions, and emits the token events SQL Server sends.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>

#include "sql/ast.h"
#include "sql/batch.h"
#include "sql/parse_cache.h"
#include "sql/text.h"
#include "sql/token.h"

namespace messim::sql {
namespace {

// A value while it is being evaluated: what a literal or a variable holds,
// before it is converted to the type of wherever it goes.
struct Scalar {
    enum class Kind { Null, Int, Numeric, Text, Binary };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    std::string text;       // Numeric: the number as written, with any sign; Text: UTF-8; Binary: the bytes
    bool national = false;  // Text that is nvarchar
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Message error(int number, int severity, int state, std::string text, int line, std::string procedure = {}) {
    Message m;
    m.number = number;
    m.severity = severity;
    m.state = state;
    m.text = std::move(text);
    m.line = line;
    m.procedure = std::move(procedure);
    m.is_error = true;
    return m;
}

// A value converted for a target type, or the error SQL Server gives.
struct Converted {
    Value value;
    std::optional<Message> failure;
};

Message overflow(int line) {
    return error(8115, 16, 2, "Arithmetic overflow error converting expression to data type int.", line);
}

Converted to_int(const Scalar& s, int line) {
    switch (s.kind) {
        case Scalar::Kind::Null:
            return {std::monostate{}, {}};
        case Scalar::Kind::Int:
            if (s.integer < std::numeric_limits<std::int32_t>::min() || s.integer > std::numeric_limits<std::int32_t>::max()) {
                return {{}, overflow(line)};
            }
            return {s.integer, {}};
        case Scalar::Kind::Numeric: {
            // As SQL Server converts numeric and float to int: toward zero.
            double value = std::strtod(s.text.c_str(), nullptr);
            if (!(value > -2147483649.0 && value < 2147483648.0)) return {{}, overflow(line)};
            return {static_cast<std::int64_t>(value), {}};
        }
        case Scalar::Kind::Text: {
            std::string_view t = s.text;
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
            if (t.empty()) return {std::int64_t{0}, {}};  // SQL Server reads '' as 0
            std::string_view digits = t;
            bool negative = false;
            if (digits.front() == '+' || digits.front() == '-') {
                negative = digits.front() == '-';
                digits.remove_prefix(1);
            }
            const char* kind = s.national ? "nvarchar" : "varchar";
            bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
            if (!all_digits) {
                return {{}, error(245, 16, 1,
                                  std::string("Conversion failed when converting the ") + kind + " value '" + s.text +
                                      "' to data type int.",
                                  line)};
            }
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (negative) value = -value;
            if (ec != std::errc{} || value < std::numeric_limits<std::int32_t>::min() ||
                value > std::numeric_limits<std::int32_t>::max()) {
                return {{}, error(248, 16, 1,
                                  std::string("The conversion of the ") + kind + " value '" + s.text +
                                      "' overflowed an int column.",
                                  line)};
            }
            return {value, {}};
        }
        case Scalar::Kind::Binary: {
            // As SQL Server: the rightmost four bytes, big-endian.
            std::uint32_t bits = 0;
            std::size_t from = s.text.size() > 4 ? s.text.size() - 4 : 0;
            for (std::size_t i = from; i < s.text.size(); ++i) bits = (bits << 8) | static_cast<unsigned char>(s.text[i]);
            return {static_cast<std::int64_t>(static_cast<std::int32_t>(bits)), {}};
        }
    }
    return {std::monostate{}, {}};
}

// A number as SQL Server shows it in text: no leading zeros, "0.5" for ".5".
std::string numeric_text(const std::string& written) {
    bool negative = !written.empty() && written[0] == '-';
    std::string body = negative ? written.substr(1) : written;
    std::size_t end = body.find_first_of(".e");
    std::string whole = body.substr(0, end);
    std::string rest = end == std::string::npos ? "" : body.substr(end);
    std::size_t nz = whole.find_first_not_of('0');
    whole = nz == std::string::npos ? "0" : whole.substr(nz);
    std::string text = whole + rest;
    bool zero = text.find_first_not_of("0.") == std::string::npos;
    return (negative && !zero ? "-" : "") + text;
}

Converted to_text(const Scalar& s, ColumnType type, int line) {
    bool gbk = type.kind == TypeKind::VarChar;
    std::string text;
    switch (s.kind) {
        case Scalar::Kind::Null:
            return {std::monostate{}, {}};
        case Scalar::Kind::Int:
        case Scalar::Kind::Numeric: {
            text = s.kind == Scalar::Kind::Int ? std::to_string(s.integer) : numeric_text(s.text);
            // A number too long for the text is shown as '*', as SQL Server does.
            if (text.size() > static_cast<std::size_t>(type.length)) text = "*";
            return {text, {}};
        }
        case Scalar::Kind::Text:
            text = s.text;
            break;
        case Scalar::Kind::Binary: {
            // Under the Chinese collation varchar bytes are code page 936;
            // nvarchar bytes are UTF-16LE. Bytes that are neither are an error,
            // never text made up of replacement characters.
            std::optional<std::string> decoded = gbk ? gbk_to_utf8(s.text) : utf16le_to_utf8(s.text);
            if (!decoded) {
                return {{}, error(8114, 16, 5,
                                  std::string("Error converting data type varbinary to ") + (gbk ? "varchar." : "nvarchar."),
                                  line)};
            }
            text = std::move(*decoded);
            break;
        }
    }
    return {truncate_text(text, static_cast<std::size_t>(type.length), gbk), {}};
}

Converted convert(const Scalar& s, ColumnType type, int line) {
    return type.kind == TypeKind::Int ? to_int(s, line) : to_text(s, type, line);
}

Scalar from_value(const Value& v, ColumnType type) {
    Scalar s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        s.kind = Scalar::Kind::Int;
        s.integer = *i;
    } else if (const auto* t = std::get_if<std::string>(&v)) {
        s.kind = Scalar::Kind::Text;
        s.text = *t;
        s.national = type.kind == TypeKind::NVarChar;
    }
    return s;
}

Scalar from_literal(const Literal& lit) {
    Scalar s;
    switch (lit.kind) {
        case Literal::Kind::Null:
            break;
        case Literal::Kind::Integer: {
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(lit.text.data(), lit.text.data() + lit.text.size(), value);
            if (ec == std::errc{}) {
                s.kind = Scalar::Kind::Int;
                s.integer = lit.negative ? -value : value;
            } else {
                s.kind = Scalar::Kind::Numeric;
                s.text = (lit.negative ? "-" : "") + lit.text;
            }
            break;
        }
        case Literal::Kind::Decimal:
            s.kind = Scalar::Kind::Numeric;
            s.text = (lit.negative ? "-" : "") + lit.text;
            break;
        case Literal::Kind::String:
        case Literal::Kind::NString:
            s.kind = Scalar::Kind::Text;
            s.text = lit.text;
            s.national = lit.kind == Literal::Kind::NString;
            break;
        case Literal::Kind::Binary:
            s.kind = Scalar::Kind::Binary;
            s.text = lit.text;
            break;
    }
    return s;
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    out.push_back('\'');
    return out;
}

std::string printable(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* t = std::get_if<std::string>(&v)) return quoted(*t);
    return "NULL";
}

struct Variable {
    std::string name;
    ColumnType type;
    Value value;
};

class Runner {
public:
    Runner(Catalog& catalog, const SessionInfo& session) : catalog_(catalog), session_(session) {}

    BatchReply run(const Batch& batch) {
        for (const Statement& statement : batch.statements) {
            std::visit([this](const auto& s) { step(s); }, statement);
            if (stopped_) return std::move(reply_);
        }
        if (reply_.events.empty() || !std::holds_alternative<Done>(reply_.events.back())) {
            reply_.events.push_back(Done{});
        }
        return std::move(reply_);
    }

private:
    void emit(Event e) { reply_.events.push_back(std::move(e)); }
    void fail_statement(Message m) {
        emit(std::move(m));
        emit(Done{Done::Kind::Statement, true, std::nullopt});
    }

    Variable& variable(const std::string& name) { return variables_.at(lower(name)); }

    Scalar evaluate(const Expr& e) {
        if (const auto* lit = std::get_if<Literal>(&e)) return from_literal(*lit);
        const Variable& v = variable(std::get<VariableRef>(e).name);
        return from_value(v.value, v.type);
    }

    // Stores `s` in a variable; false (with the error sent) when it doesn't convert.
    bool assign(Variable& v, const Scalar& s, int line) {
        Converted c = convert(s, v.type, line);
        if (c.failure) {
            fail_statement(std::move(*c.failure));
            return false;
        }
        v.value = std::move(c.value);
        return true;
    }

    void step(const SetOption&) { emit(Done{}); }

    void step(const Use& u) {
        if (!catalog_.has_database(u.database)) {
            fail_statement(error(911, 16, 1,
                                 "Database '" + u.database + "' does not exist. Make sure that the name is entered correctly.",
                                 u.line));
            return;
        }
        emit(Done{});
    }

    void step(const SetVariable& s) {
        if (assign(variable(s.name), evaluate(s.value), s.line)) emit(Done{});
    }

    void step(const Declare& d) {
        for (const Declaration& item : d.variables) {
            Variable& v = variables_[lower(item.name)];
            v.name = item.name;
            v.type = item.type;
            v.value = std::monostate{};
            if (item.initial && !assign(v, evaluate(*item.initial), item.line)) return;
        }
    }

    void step(const Select& s) {
        ResultSet result;
        std::vector<Value> row;
        for (const SelectItem& item : s.items) {
            Column column;
            column.name = item.alias;
            Value value;
            if (const auto* ref = std::get_if<VariableRef>(&item.value)) {
                const Variable& v = variable(ref->name);
                column.type = v.type;
                value = v.value;
            } else {
                const Literal& lit = std::get<Literal>(item.value);
                Scalar scalar = from_literal(lit);
                switch (lit.kind) {
                    case Literal::Kind::Null:
                    case Literal::Kind::Integer:
                    case Literal::Kind::Decimal:  // refused by the parser
                    case Literal::Kind::Binary:   // refused by the parser
                        column.type = ColumnType{TypeKind::Int, 0};
                        break;
                    case Literal::Kind::String:
                    case Literal::Kind::NString: {
                        bool gbk = lit.kind == Literal::Kind::String;
                        std::size_t limit = gbk ? 8000 : 4000;
                        std::size_t length = std::clamp<std::size_t>(text_length(lit.text, gbk), 1, limit);
                        column.type = ColumnType{gbk ? TypeKind::VarChar : TypeKind::NVarChar, static_cast<int>(length)};
                        break;
                    }
                }
                Converted c = convert(scalar, column.type, s.line);
                if (c.failure) {
                    fail_statement(std::move(*c.failure));
                    return;
                }
                value = std::move(c.value);
            }
            result.columns.push_back(std::move(column));
            row.push_back(std::move(value));
        }
        result.rows.push_back(std::move(row));
        emit(std::move(result));
        emit(Done{Done::Kind::Statement, false, 1});
    }

    void step(const Exec& e) {
        const std::string& proc_name = e.name_parts.back();
        std::string schema = e.name_parts.size() >= 2 ? e.name_parts[e.name_parts.size() - 2] : "";
        std::string database = e.name_parts.size() >= 3 ? e.name_parts[0] : "";
        std::string written;
        for (std::size_t i = 0; i < e.name_parts.size(); ++i) written += (i ? "." : "") + e.name_parts[i];

        if (!database.empty() && !catalog_.has_database(database)) {
            fail_statement(error(911, 16, 1,
                                 "Database '" + database + "' does not exist. Make sure that the name is entered correctly.",
                                 e.line));
            return;
        }
        std::optional<Procedure> found = catalog_.find(schema, proc_name);
        if (!found) {
            reply_.calls.push_back(ProcCall{written, {}, std::nullopt});
            fail_statement(error(2812, 16, 62, "Could not find stored procedure '" + written + "'.", e.line));
            return;
        }
        const Procedure& proc = *found;
        const std::size_t n = proc.parameters.size();

        // Bind: positional arguments first, then `@name = value` ones.
        std::vector<const ExecArgument*> bound(n, nullptr);
        std::size_t position = 0;
        bool named_seen = false;
        std::size_t ordinal = 0;
        for (const ExecArgument& arg : e.arguments) {
            ++ordinal;
            if (arg.parameter) {
                named_seen = true;
                auto it = std::find_if(proc.parameters.begin(), proc.parameters.end(),
                                       [&](const Parameter& p) { return iequals(p.name, *arg.parameter); });
                if (it == proc.parameters.end()) {
                    fail_statement(error(8145, 16, 1, *arg.parameter + " is not a parameter for procedure " + proc.name + ".",
                                         0, proc.name));
                    return;
                }
                std::size_t index = static_cast<std::size_t>(it - proc.parameters.begin());
                if (bound[index]) {
                    fail_statement(error(8143, 16, 1, "Parameter '" + it->name + "' was supplied multiple times.", 0,
                                         proc.name));
                    return;
                }
                bound[index] = &arg;
            } else {
                if (named_seen) {
                    fail_statement(error(119, 15, 1,
                                         "Must pass parameter number " + std::to_string(ordinal) +
                                             " and subsequent parameters as '@name = value'. After the form '@name = "
                                             "value' has been used, all subsequent parameters must be passed in the form "
                                             "'@name = value'.",
                                         e.line));
                    return;
                }
                if (position >= n) {
                    fail_statement(error(8144, 16, 2,
                                         "Procedure or function " + proc.name + " has too many arguments specified.", 0,
                                         proc.name));
                    return;
                }
                bound[position++] = &arg;
            }
        }

        std::vector<Value> arguments(n);
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < n; ++i) {
            const Parameter& p = proc.parameters[i];
            const ExecArgument* arg = bound[i];
            if (!arg || !arg->value) {
                fail_statement(error(201, 16, 4,
                                     "Procedure or function '" + proc.name + "' expects parameter '" + p.name +
                                         "', which was not supplied.",
                                     0, proc.name));
                return;
            }
            if (arg->output && !p.output) {
                fail_statement(error(8162, 16, 2,
                                     "The formal parameter \"" + p.name +
                                         "\" was not declared as an OUTPUT parameter, but the actual parameter passed in "
                                         "requested output.",
                                     0, proc.name));
                return;
            }
            Converted c = convert(evaluate(*arg->value), p.type, e.line);
            if (c.failure) {
                c.failure->procedure = proc.name;
                fail_statement(std::move(*c.failure));
                return;
            }
            arguments[i] = std::move(c.value);
            if (arg->output) {
                shown.push_back(std::get<VariableRef>(*arg->value).name + " OUT");
            } else {
                shown.push_back(printable(arguments[i]));
            }
        }

        CallOutcome outcome = catalog_.call(proc, arguments, session_);
        ProcCall call{proc.full_name(), std::move(shown), std::nullopt};
        if (proc.result_parameter && *proc.result_parameter < outcome.values.size()) {
            if (const auto* code = std::get_if<std::int64_t>(&outcome.values[*proc.result_parameter])) {
                call.return_code = static_cast<int>(*code);
            }
        }
        reply_.calls.push_back(std::move(call));
        for (Event& ev : outcome.events) emit(std::move(ev));
        if (outcome.disconnect) {
            if (reply_.events.empty() || !std::holds_alternative<Disconnect>(reply_.events.back())) emit(Disconnect{});
            stopped_ = true;
            return;
        }
        if (outcome.failed) {
            emit(ReturnStatus{outcome.return_status});
            emit(Done{Done::Kind::Proc, true, std::nullopt});
            return;
        }
        // Copy the output parameters back into the caller's variables.
        std::optional<Message> copy_failure;
        for (std::size_t i = 0; i < n && i < outcome.values.size(); ++i) {
            const ExecArgument* arg = bound[i];
            if (!arg->output) continue;
            Variable& v = variable(std::get<VariableRef>(*arg->value).name);
            Converted c = convert(from_value(outcome.values[i], proc.parameters[i].type), v.type, e.line);
            if (c.failure) {
                copy_failure = std::move(c.failure);
                break;
            }
            v.value = std::move(c.value);
        }
        emit(Done{Done::Kind::InProc, false, std::nullopt});
        emit(ReturnStatus{outcome.return_status});
        if (e.status_variable) variable(*e.status_variable).value = std::int64_t{outcome.return_status};
        if (copy_failure) {
            emit(std::move(*copy_failure));
            emit(Done{Done::Kind::Proc, true, std::nullopt});
            return;
        }
        emit(Done{Done::Kind::Proc, false, std::nullopt});
    }

    Catalog& catalog_;
    const SessionInfo& session_;
    std::map<std::string, Variable> variables_;
    BatchReply reply_;
    bool stopped_ = false;
};

}  // namespace

BatchReply run_batch(std::string_view sql, Catalog& catalog, const SessionInfo& session) {
    std::shared_ptr<const ParseResult> kept = parse_cached(sql);
    const ParseResult& parsed = *kept;
    if (parsed.error) {
        BatchReply reply;
        reply.events.push_back(
            error(parsed.error->number, parsed.error->severity, parsed.error->state, parsed.error->text, parsed.error->line));
        reply.events.push_back(Done{Done::Kind::Statement, true, std::nullopt});
        return reply;
    }
    try {
        return Runner(catalog, session).run(parsed.batch);
    } catch (const std::exception&) {
        // A fault below (the database, memory): the batch fails, the session stays.
        BatchReply reply;
        reply.events.push_back(error(50000, 16, 1, "The server could not run the batch.", 1));
        reply.events.push_back(Done{Done::Kind::Statement, true, std::nullopt});
        return reply;
    }
}

}  // namespace messim::sql
