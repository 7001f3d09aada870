// A recursive-descent parser over the token list. Each statement function
// consumes its tokens or reports the first token it cannot take; checks that
// SQL Server makes when it compiles a batch (variables, types) are made here
// too, so that a batch either compiles as a whole or runs not at all.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <deque>
#include <map>
#include <memory>

#include "messim_limits.h"
#include "sql/ast.h"
#include "sql/token.h"
#include "text/compare.h"

namespace messim::sql {
namespace {

// Options that set() takes in a comma list ended by one ON or OFF. The array size must follow the
// list: a longer list won't compile, and a shorter one would leave empty names at the end.
// STATISTICS needs a further word, which set() checks itself.
constexpr std::array<std::string_view, 21> on_off_options = {
    "ANSI_DEFAULTS",  "ANSI_NULL_DFLT_OFF", "ANSI_NULL_DFLT_ON",       "ANSI_NULLS",           "ANSI_PADDING",
    "ANSI_WARNINGS",  "ARITHABORT",         "ARITHIGNORE",             "CONCAT_NULL_YIELDS_NULL", "CURSOR_CLOSE_ON_COMMIT",
    "FMTONLY",        "FORCEPLAN",          "IMPLICIT_TRANSACTIONS",   "NOCOUNT",              "NOEXEC",
    "NUMERIC_ROUNDABORT", "PARSEONLY",      "QUOTED_IDENTIFIER",       "REMOTE_PROC_TRANSACTIONS", "XACT_ABORT",
    "STATISTICS",
};
// Options followed by a single value. set() checks the form of that value, but keeps it for
// LOCK_TIMEOUT alone.
constexpr std::array<std::string_view, 8> valued_options = {
    "TEXTSIZE", "LOCK_TIMEOUT", "ROWCOUNT", "DATEFIRST", "DATEFORMAT", "LANGUAGE", "DEADLOCK_PRIORITY",
    "QUERY_GOVERNOR_COST_LIMIT",
};

// Ignores case, so the lists can stay in upper case. It also serves for the lists of comparison
// symbols, where case makes no difference.
bool in(std::string_view word, auto const& list) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return text::iequals(word, w); });
}

std::string upper(std::string_view s) {
    std::string out(s);
    // std::toupper is undefined for a negative value other than EOF, hence the cast for bytes
    // above 127.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "0x";
    // The bytes are read as unsigned, since a negative char would make b >> 4 a negative index.
    // The bytes 01 and AB give 0x01AB.
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Stops the parse at the first error; caught once, in parse().
struct Abort {
    ParseError error;
};

// Holds the tokens read so far and a position in them. Each parsing method starts at the current
// token and leaves the position just after what it took. An instance serves for one call of run(),
// declarations() or name(); an error leaves as an Abort, after which depth_ and columns_allowed_
// may be off and the parser is not used again.
class Parser {
public:
    // Takes a complete token list, which must not be empty and must end with an End token. peek()
    // stops at that token; without it, it would try to read from stream_, which is empty here.
    Parser(std::vector<Token> tokens, const std::vector<Predeclared>& parameters)
        : tokens_(std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end())) {
        for (const Predeclared& p : parameters) declared_[text::lower(p.name)] = p.type;
    }
    // Reads the tokens as the parse needs them, so that a parse that stops
    // early reads no further.
    Parser(TokenStream stream, const std::vector<Predeclared>& parameters) : stream_(std::move(stream)) {
        // Parameters count as declared from the start, so that the batch can use them and a
        // DECLARE of the same name is refused with 134.
        for (const Predeclared& p : parameters) declared_[text::lower(p.name)] = p.type;
        // peek() looks at tokens_.back(), so one token has to be there before anything else runs.
        // This can already throw an Abort for a lexical error, which is why parse() builds the
        // parser inside its try block.
        pull();
    }

    // Counts the tokens fetched, not those taken: the look-ahead and the End token are included.
    std::size_t tokens_read() const { return tokens_.size(); }

    // Reads a parameter list such as "@a int, @b nvarchar(10) OUTPUT". At least one parameter is
    // expected, so parse_declarations() deals with an empty text before calling this. A default
    // value is not part of the form: an = after the type is a syntax error.
    std::vector<Predeclared> declarations() {
        std::vector<Predeclared> out;
        while (true) {
            const Token& v = peek();
            if (v.kind != TokenKind::Variable) fail_near(v);
            take();
            Predeclared p;
            p.name = v.text;
            if (at_keyword("AS")) take();
            p.type = type_name();
            if (at_keyword("OUT") || at_keyword("OUTPUT")) {
                take();
                p.output = true;
            }
            out.push_back(std::move(p));
            if (!at_symbol(",")) break;
            take();
        }
        // Whatever follows the last parameter without a comma is refused here.
        if (peek().kind != TokenKind::End) fail_near(peek());
        return out;
    }

    // Splits a dotted name into its parts, and gives an empty list for a text that isn't one. For
    // db..proc the first dot is taken after "db", the second finds no name before it and adds an
    // empty part, then "proc" follows: {"db", "", "proc"}. Likewise ..proc gives two empty parts
    // and "proc".
    std::vector<std::string> name() {
        std::vector<std::string> parts;
        while (true) {
            const Token& t = peek();
            if (at_symbol(".") && parts.size() < 2) {  // an empty part: db..proc, ..proc (FreeTDS's catalog calls)
                parts.emplace_back();
                take();
                continue;
            }
            if (t.kind != TokenKind::Identifier) return {};
            parts.push_back(take().text);
            if (!at_symbol(".")) break;
            take();
        }
        if (peek().kind != TokenKind::End) return {};
        return parts;
    }

    // Reads statements up to the End token. Stray semicolons are skipped, so an empty batch or one
    // of semicolons alone gives no statements and no error.
    Batch run() {
        Batch batch;
        while (true) {
            while (peek().kind == TokenKind::Symbol && peek().text == ";") take();
            if (peek().kind == TokenKind::End) break;
            // The flag tells statement() that it reads the first one, the place where a procedure
            // can be called without EXEC.
            batch.statements.push_back(statement(batch.statements.empty()));
            // A statement ends at a semicolon, at the end, or where the next begins.
            const Token& t = peek();
            // Semicolons are optional: in SELECT 1 SELECT 2 the second keyword ends the first
            // statement. Without this test, leftover tokens would reach statement() and could be
            // read as something else.
            if (!(t.kind == TokenKind::End || (t.kind == TokenKind::Symbol && t.text == ";") || starts_statement(t))) {
                fail_near(t);
            }
        }
        return batch;
    }

private:
    // Tokens stay where they are as more are read (a deque), so that a
    // token held by reference outlives the next peek.
    const Token& peek(std::size_t ahead = 0) {
        while (pos_ + ahead >= tokens_.size() && tokens_.back().kind != TokenKind::End) pull();
        // Looking past the end gives the End token again, so callers can ask for peek(1) or
        // peek(2) without checking how much is left.
        std::size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
        return tokens_[i];
    }
    // Loads the following token before moving, so a lexical error just after the current token
    // ends the parse here. On the End token the position stays where it is, which lets it be
    // peeked at or taken again. The reference returned stays valid because tokens_ only grows at
    // its back.
    const Token& take() {
        peek(1);
        const Token& t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }
    // Reads one more token; a lexical error ends the parse with that error.
    void pull() {
        tokens_.push_back(stream_->next());
        if (const auto& e = stream_->error()) throw Abort{ParseError{e->number, 15, 1, e->text, e->line}};
    }
    // One level of nesting for as long as it lives: every construct that
    // holds another of its kind (an expression, a block) opens one, so that
    // a single counter bounds how deep the parse, and the runner after it,
    // recurse.
    class Nesting {
    public:
        // If enter() throws, the object was never completed and its destructor doesn't run, so
        // depth_ stays one too high. That has no effect, as the Abort ends the use of this parser.
        Nesting(Parser& parser, const Token& at) : parser_(parser) { enter(parser, at); }
        ~Nesting() { --parser_.depth_; }
        // A copy would lower depth_ a second time for a level that was entered once.
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

        // Static so that Chain can count a level without a Nesting object for each link. The limit
        // itself is still allowed; the level after it fails with 191, the number parse() looks
        // for.
        static void enter(Parser& parser, const Token& at) {
            if (++parser.depth_ > limits::kMaxNestingDepth) {
                parser.fail(191, 15, 1,
                            "Some part of your SQL statement is nested too deeply. Rewrite the query or break it up "
                            "into smaller queries.",
                            at.line);
            }
        }

    private:
        Parser& parser_;
    };

    // The links of a chain read left to right (a + b + c, x OR y OR z): each
    // makes the tree one level deeper, so each counts as a level of nesting
    // until the chain ends.
    class Chain {
    public:
        explicit Chain(Parser& parser) : parser_(parser) {}
        // Gives back the levels of the whole chain at once: a + b + c has two links, so depth_ is
        // two higher until the chain has been read.
        ~Chain() { parser_.depth_ -= links_; }
        Chain(const Chain&) = delete;
        Chain& operator=(const Chain&) = delete;

        void link(const Token& at) {
            // Counted before enter(), which raises depth_ before it can throw. The destructor then
            // takes off as many levels as were added, on the failing path too.
            ++links_;
            Nesting::enter(parser_, at);
        }

    private:
        Parser& parser_;
        int links_ = 0;
    };

    bool at_symbol(std::string_view s) { return peek().kind == TokenKind::Symbol && peek().text == s; }
    bool at_keyword(std::string_view k) { return is_keyword(peek(), k); }
    // Takes the symbol if it is next, and otherwise reports the token standing in its place.
    void expect_symbol(std::string_view s) {
        if (!at_symbol(s)) fail_near(peek());
        take();
    }

    // The keywords that can open a statement. Because semicolons are optional, this also decides
    // where a statement ends and which words can't be an alias or a transaction name. A keyword
    // added here needs its branch in statement(), and the other way round, or batches will be
    // split in the wrong place.
    static bool starts_statement(const Token& t) {
        return is_keyword(t, "SET") || is_keyword(t, "DECLARE") || is_keyword(t, "EXEC") || is_keyword(t, "EXECUTE") ||
               is_keyword(t, "SELECT") || is_keyword(t, "USE") || is_keyword(t, "BEGIN") || is_keyword(t, "COMMIT") ||
               is_keyword(t, "ROLLBACK") || is_keyword(t, "IF") || changes_data(t);
    }

    // Statements that are recognized but not carried out: denied() turns them into a Denied node
    // with the action and the object.
    static bool changes_data(const Token& t) {
        return is_keyword(t, "CREATE") || is_keyword(t, "INSERT") || is_keyword(t, "UPDATE") ||
               is_keyword(t, "DELETE") || is_keyword(t, "DROP");
    }

    [[noreturn]] void fail(int number, int severity, int state, std::string text, int line) {
        throw Abort{ParseError{number, severity, state, std::move(text), line}};
    }

    // SQL Server's syntax error at `t`; at the end of the batch it names the
    // last token read.
    [[noreturn]] void fail_near(const Token& t) {
        const Token* at = &t;
        // take() leaves the position on the End token, so the token before it is the last one of
        // the text. With nothing before it, as in an empty text, the message names ''.
        if (t.kind == TokenKind::End && pos_ > 0) at = &tokens_[pos_ - 1];
        if (at->kind == TokenKind::End) fail(102, 15, 1, "Incorrect syntax near ''.", at->line);
        // Reserved words get an error number and wording of their own, 156 instead of 102.
        if (is_reserved(*at)) {
            fail(156, 15, 1, "Incorrect syntax near the keyword '" + at->text + "'.", at->line);
        }
        // A binary token holds raw bytes, so they are written out as 0x digits before they go into
        // a message.
        std::string shown = at->kind == TokenKind::Binary ? hex(at->text) : at->text;
        // A 100-byte binary would show as 202 characters; the message keeps the first 128.
        if (shown.size() > 128) shown.resize(128);
        fail(102, 15, 1, "Incorrect syntax near '" + shown + "'.", at->line);
    }

    // Picks the function for a statement by its first token. Most of these functions take the
    // keyword themselves. EXEC is taken here instead, because exec() also serves calls without the
    // keyword, and USE is read in place.
    Statement statement(bool first) {
        const Token& t = peek();
        if (is_keyword(t, "SET")) return set();
        if (is_keyword(t, "DECLARE")) return declare();
        if (is_keyword(t, "EXEC") || is_keyword(t, "EXECUTE")) {
            take();
            return exec(t.line);
        }
        if (is_keyword(t, "SELECT")) return select();
        if (is_keyword(t, "BEGIN") || is_keyword(t, "COMMIT") || is_keyword(t, "ROLLBACK")) return transaction();
        if (is_keyword(t, "IF")) return condition();
        if (changes_data(t)) return denied();
        if (is_keyword(t, "USE")) {
            take();
            const Token& name = peek();
            // A reserved word serves as a name when it is quoted, as in USE [order]. The same test
            // guards the names of procedures, tables and denied objects.
            if (name.kind != TokenKind::Identifier || (is_reserved(name) && !name.quoted)) fail_near(name);
            take();
            return Use{name.text, t.line};
        }
        // As in SQL Server, the first statement of a batch may name a
        // procedure without EXEC.
        if (first && t.kind == TokenKind::Identifier && !is_reserved(t)) return exec(t.line);
        fail_near(t);
    }

    // CREATE kind name ..., INSERT [INTO] name ..., UPDATE name ..., DELETE
    // [FROM] name ..., DROP kind name: the action and its object, the rest
    // passed over up to the end of the statement (a semicolon, the end of
    // the batch, or another statement outside parentheses, but the SELECT of
    // an INSERT and the SET of an UPDATE).
    Statement denied() {
        const Token& verb = take();
        Denied d;
        d.line = verb.line;
        d.action = upper(verb.text);
        // CREATE and DROP are followed by the kind of object, which becomes part of the action, as
        // in "DROP TABLE". The other verbs may have INTO or FROM there, which is dropped.
        bool kind_word = is_keyword(verb, "CREATE") || is_keyword(verb, "DROP");
        if (kind_word) {
            const Token& kind = peek();
            if (kind.kind != TokenKind::Identifier || kind.quoted) fail_near(kind);
            d.action += " " + upper(take().text);
        } else if (at_keyword("INTO") || at_keyword("FROM")) {
            take();
        }
        const Token& name = peek();
        if (name.kind != TokenKind::Identifier || (is_reserved(name) && !name.quoted)) fail_near(name);
        d.object = take().text;
        // The token after the dot is checked before the dot is taken, so a dot with no name behind
        // it is left to the loop below.
        while (at_symbol(".") && peek(1).kind == TokenKind::Identifier) {
            take();
            d.object += "." + take().text;
        }
        // The loop that follows passes over the rest by counting parentheses. Semicolons and
        // statement keywords inside them don't end the statement, so a subquery in a WHERE is
        // skipped with it.
        int depth = 0;
        bool continued = false;  // INSERT ... SELECT, UPDATE ... SET
        while (peek().kind != TokenKind::End) {
            const Token& t = peek();
            if (t.kind == TokenKind::Symbol && t.text == ";" && depth == 0) break;
            if (depth == 0 && starts_statement(t)) {
                // In INSERT INTO t SELECT 1 SELECT 2 the first SELECT belongs to the INSERT and
                // sets continued; the second finds it set and begins a new statement. In the same
                // way the first SET after UPDATE is part of it, and a later one is not.
                bool part = (d.action == "INSERT" && is_keyword(t, "SELECT")) || (d.action == "UPDATE" && is_keyword(t, "SET"));
                if (!part || continued) break;
                continued = true;
            }
            if (depth == 0 && is_keyword(t, "VALUES")) continued = true;  // no SELECT after VALUES
            if (t.kind == TokenKind::Symbol && t.text == "(") ++depth;
            // A closing parenthesis that was never opened is a syntax error at that token.
            if (t.kind == TokenKind::Symbol && t.text == ")" && --depth < 0) fail_near(t);
            take();
        }
        // The breaks above happen at depth 0, so a depth left over means that the batch ended
        // inside a parenthesis.
        if (depth != 0) fail_near(peek());
        return d;
    }

    // BEGIN TRAN[SACTION] [name], COMMIT | ROLLBACK [TRAN[SACTION] | WORK] [name].
    Statement transaction() {
        const Token& t = take();
        TransactionStatement s;
        s.line = t.line;
        // t stays usable after take(), since the tokens don't move.
        bool begin = is_keyword(t, "BEGIN");
        s.kind = begin ? TransactionStatement::Kind::Begin
                       : is_keyword(t, "COMMIT") ? TransactionStatement::Kind::Commit
                                                 : TransactionStatement::Kind::Rollback;
        bool tran = at_keyword("TRAN") || at_keyword("TRANSACTION");
        if (begin && !tran) fail_near(peek());  // BEGIN ... END blocks are not in the subset
        if (tran || at_keyword("WORK")) {
            bool work = at_keyword("WORK");
            take();
            // A name can follow TRAN or TRANSACTION, but not WORK. In BEGIN TRAN SELECT 1 the
            // SELECT is the next statement, not the name.
            if (!work && (peek().kind == TokenKind::Identifier && !is_reserved(peek()) && !starts_statement(peek()))) {
                s.name = take().text;
            }
        }
        return s;
    }

    // Reads IF with one comparison of two expressions; AND, OR and NOT are not taken here. The
    // statement it governs is not held in the node: run() adds it to the batch as the next
    // statement, so the two belong together by their order.
    Statement condition() {
        If s;
        s.line = take().line;
        s.left = expression();
        const Token& op = peek();
        static constexpr std::array<std::string_view, 7> ops = {"=", "<>", "!=", "<", ">", "<=", ">="};
        if (op.kind != TokenKind::Symbol || !in(op.text, ops)) fail_near(op);
        s.op = take().text;
        s.right = expression();
        // The governed statement must follow at once, so a semicolon or the end of the batch after
        // the comparison is an error.
        if (!starts_statement(peek())) fail_near(peek());
        return s;
    }

    // Handles three forms, told apart by the token after SET: a variable assignment, TRANSACTION
    // ISOLATION LEVEL, and options with a value or with ON or OFF.
    Statement set() {
        int line = take().line;
        if (peek().kind == TokenKind::Variable) {
            SetVariable s;
            s.line = line;
            // Checks the declaration before the value is read, so an undeclared target is reported
            // ahead of an error in its expression.
            s.name = use_variable(take());
            expect_symbol("=");
            s.value = expression();
            return s;
        }
        SetOption s;
        s.line = line;
        const Token& first = peek();
        if (first.kind != TokenKind::Identifier || first.quoted) fail_near(first);
        if (is_keyword(first, "TRANSACTION")) {
            take();
            if (!at_keyword("ISOLATION")) fail_near(peek());
            take();
            if (!at_keyword("LEVEL")) fail_near(peek());
            take();
            // The words are stored as one option name, and the level goes into value in upper case
            // with single spaces, whatever the batch wrote.
            s.options.push_back("TRANSACTION ISOLATION LEVEL");
            if (at_keyword("READ")) {
                take();
                if (!(at_keyword("COMMITTED") || at_keyword("UNCOMMITTED"))) fail_near(peek());
                s.value = "READ " + upper(take().text);
            } else if (at_keyword("REPEATABLE")) {
                take();
                if (!at_keyword("READ")) fail_near(peek());
                take();
                s.value = "REPEATABLE READ";
            } else if (at_keyword("SERIALIZABLE") || at_keyword("SNAPSHOT")) {
                s.value = upper(take().text);
            } else {
                fail_near(peek());
            }
            return s;
        }
        if (in(first.text, valued_options)) {
            s.options.push_back(take().text);
            // LOCK_TIMEOUT is the one option here whose value goes into the result. The others
            // have their value checked for form and then dropped.
            const bool kept = text::iequals(s.options.back(), "LOCK_TIMEOUT");
            const Token& v = peek();
            if (at_symbol("-") && peek(1).kind == TokenKind::Integer) {
                take();
                // The minus has been taken, so peek() is now the number. The sign is kept in the
                // literal's flag and the text holds digits alone: -1 is stored as "1" with true.
                if (kept) s.lock_timeout = Literal{Literal::Kind::Integer, peek().text, true};
                take();
            } else if (v.kind == TokenKind::Integer || v.kind == TokenKind::Identifier || v.kind == TokenKind::String ||
                       v.kind == TokenKind::NString || v.kind == TokenKind::Variable) {
                // A variable has to be declared even where its value is dropped, as in SET
                // ROWCOUNT @n.
                if (v.kind == TokenKind::Variable) use_variable(v);
                if (kept && v.kind == TokenKind::Integer) s.lock_timeout = Literal{Literal::Kind::Integer, v.text, false};
                if (kept && v.kind == TokenKind::Variable) s.lock_timeout = VariableRef{v.text, v.line};
                // For LOCK_TIMEOUT a word or a string passes the test on token kinds but sets
                // nothing, and is refused here. v is still the current token, as take() comes
                // after.
                if (kept && !s.lock_timeout) fail_near(v);
                take();
            } else {
                fail_near(v);
            }
            return s;
        }
        // One or more ON/OFF options, then ON or OFF.
        while (true) {
            const Token& o = peek();
            if (o.kind != TokenKind::Identifier || o.quoted) fail_near(o);
            if (!in(o.text, on_off_options)) {
                fail(195, 15, 1, "'" + o.text + "' is not a recognized SET option.", o.line);
            }
            s.options.push_back(take().text);
            if (text::iequals(s.options.back(), "STATISTICS")) {
                // The word after STATISTICS is required and checked, but not stored: STATISTICS IO
                // and STATISTICS TIME leave the same entry in options.
                if (!(at_keyword("IO") || at_keyword("TIME") || at_keyword("XML") || at_keyword("PROFILE"))) {
                    fail_near(peek());
                }
                take();
            }
            if (!at_symbol(",")) break;
            take();
        }
        if (!(at_keyword("ON") || at_keyword("OFF"))) fail_near(peek());
        // One ON or OFF at the end applies to the whole list, as in SET ANSI_NULLS, ANSI_PADDING
        // ON. It must be read before take() moves past it.
        s.on = at_keyword("ON");
        take();
        return s;
    }

    Statement declare() {
        Declare d;
        d.line = take().line;
        while (true) {
            const Token& v = peek();
            if (v.kind != TokenKind::Variable) fail_near(v);
            take();
            Declaration item;
            item.name = v.text;
            item.line = v.line;
            if (at_keyword("AS")) take();
            item.type = type_name();
            if (at_symbol("=")) {
                take();
                // The initial value is parsed before the name is entered below. DECLARE @a int =
                // @a fails with 137, while DECLARE @a int = 1, @b int = @a is accepted.
                item.initial = expression();
            }
            std::string key = text::lower(v.text);
            // Names differ by more than case, so @Id and @ID clash. Parameters passed to the
            // constructor are in the same map and clash as well.
            if (declared_.count(key) != 0) {
                fail(134, 15, 1,
                     "The variable name '" + v.text +
                         "' has already been declared. Variable names must be unique within a query batch or stored "
                         "procedure.",
                     v.line);
            }
            declared_[key] = item.type;
            d.variables.push_back(std::move(item));
            if (!at_symbol(",")) break;
            take();
        }
        return d;
    }

    // A type as declarations and CAST write it. Lengths follow SQL Server:
    // none given is 1 (30 in CAST), (max) is kMaxLength.
    ColumnType type_name(int default_length = 1) {
        const Token& t = peek();
        if (t.kind != TokenKind::Identifier) fail_near(t);
        take();
        // Counts the types read in this text, those in CAST and CONVERT included. Error 2715 gives
        // the number as the position of the type it doesn't know.
        ++type_count_;
        // Types that need no length. The smaller integer types become Int, and the money types
        // become decimals with 4 places, so the distinction is gone after this point.
        static const std::map<std::string, ColumnType> fixed = {
            {"int", {TypeKind::Int}},         {"integer", {TypeKind::Int}},   {"smallint", {TypeKind::Int}},
            {"tinyint", {TypeKind::Int}},     {"bigint", {TypeKind::BigInt}}, {"bit", {TypeKind::Bit}},
            {"float", {TypeKind::Float}},     {"real", {TypeKind::Float}},    {"money", {TypeKind::Decimal, 0, 19, 4}},
            {"smallmoney", {TypeKind::Decimal, 0, 10, 4}},
        };
        std::string name = text::lower(t.text);
        if (auto temporal = temporal_type(name)) return *temporal;
        if (auto it = fixed.find(name); it != fixed.end()) {
            // The number in float(53) is checked to be an integer and then dropped; the type is
            // the same with or without it.
            if (name == "float" && at_symbol("(")) {  // float(53)
                take();
                if (peek().kind != TokenKind::Integer) fail_near(peek());
                take();
                expect_symbol(")");
            }
            return it->second;
        }
        if (name == "decimal" || name == "numeric" || name == "dec") {
            int precision = 18, scale = 0;
            if (at_symbol("(")) {
                take();
                precision = small_number(38);
                if (at_symbol(",")) {
                    take();
                    // The scale may not exceed the precision just read: decimal(10, 12) is a
                    // syntax error near 12. Without parentheses the type is decimal(18, 0).
                    scale = small_number(precision);
                }
                expect_symbol(")");
            }
            return ColumnType{TypeKind::Decimal, 0, precision, scale};
        }
        TypeKind kind;
        int limit = 8000;
        if (name == "nvarchar" || name == "nchar" || name == "ntext") {
            kind = TypeKind::NVarChar;
            // The limit is half that of varchar, as nvarchar takes two bytes for each unit of
            // length.
            limit = 4000;
        } else if (name == "varchar" || name == "char" || name == "text") {
            kind = TypeKind::VarChar;
        } else if (name == "varbinary" || name == "binary" || name == "image") {
            kind = TypeKind::VarBinary;
        } else {
            fail(2715, 16, 6, "Column, parameter, or variable #" + std::to_string(type_count_) +
                                  ": Cannot find data type " + t.text + ".",
                 t.line);
        }
        // These three return before a length is looked for, so the parenthesis in text(10) is left
        // for the caller to refuse.
        if (name == "ntext" || name == "text" || name == "image") return ColumnType{kind, kMaxLength};
        int length = default_length;
        if (at_symbol("(")) {
            take();
            const Token& n = peek();
            // For char, nchar and binary, MAX isn't taken here and fails just below, where an
            // integer is required.
            if (is_keyword(n, "MAX") && (name == "nvarchar" || name == "varchar" || name == "varbinary")) {
                take();
                expect_symbol(")");
                return ColumnType{kind, kMaxLength};
            }
            if (n.kind != TokenKind::Integer) fail_near(n);
            take();
            long long value = 0;
            auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
            // from_chars sets ec when the digits don't fit a long long, so a huge length gets the
            // same error as 8001 for varchar or 4001 for nvarchar.
            if (ec != std::errc{} || value > limit) {
                fail(2717, 16, 2, "The size (" + n.text + ") given to the type '" + name +
                                      "' exceeds the maximum allowed for any data type (" + std::to_string(limit) + ").",
                     n.line);
            }
            if (value == 0) {
                fail(1001, 15, 1, "Line " + std::to_string(n.line) + ": Length or precision specification 0 is invalid.",
                     n.line);
            }
            // The value lies between 1 and limit by now, so the cast to int loses nothing.
            length = static_cast<int>(value);
            expect_symbol(")");
        }
        return ColumnType{kind, length};
    }

    // date, time(n), datetime, datetime2(n), smalldatetime, datetimeoffset(n)
    // and uniqueidentifier; n, the digits of a second, is 7 unless given.
    std::optional<ColumnType> temporal_type(const std::string& name) {
        static const std::map<std::string, TypeKind> kinds = {
            {"date", TypeKind::Date},
            {"time", TypeKind::Time},
            {"datetime", TypeKind::DateTime},
            {"smalldatetime", TypeKind::SmallDateTime},
            {"datetime2", TypeKind::DateTime2},
            {"datetimeoffset", TypeKind::DateTimeOffset},
            {"uniqueidentifier", TypeKind::UniqueIdentifier},
        };
        // An empty result means that the name is no temporal type and type_name() goes on looking.
        // The name's own token has already been taken by the caller.
        auto it = kinds.find(name);
        if (it == kinds.end()) return std::nullopt;
        ColumnType type{it->second};
        bool scaled = it->second == TypeKind::Time || it->second == TypeKind::DateTime2 ||
                      it->second == TypeKind::DateTimeOffset;
        // Returns without looking at a parenthesis, so date(3) or datetime(3) fails in whatever
        // reads the next token.
        if (!scaled) return type;
        type.scale = 7;
        if (at_symbol("(")) {
            take();
            const Token& n = peek();
            if (n.kind != TokenKind::Integer) fail_near(n);
            take();
            int value = 0;
            auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
            // Zero is allowed here, unlike a length: time(0) keeps whole seconds.
            if (ec != std::errc{} || value > 7) {
                fail(1002, 15, 1, "Line " + std::to_string(n.line) + ": Specified scale " + n.text + " is invalid.",
                     n.line);
            }
            type.scale = value;
            expect_symbol(")");
        }
        return type;
    }

    // CONVERT's style: a whole number.
    int style_number() {
        const Token& n = peek();
        if (n.kind != TokenKind::Integer) fail_near(n);
        take();
        int value = 0;
        auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
        // A style above 255, or one too large for an int, is a syntax error near the number.
        if (ec != std::errc{} || value > 255) fail_near(n);
        return value;
    }

    // Reads a whole number from 0 to limit, for the precision and scale of a decimal. A larger one
    // is reported as a syntax error near it.
    int small_number(int limit) {
        const Token& n = peek();
        if (n.kind != TokenKind::Integer) fail_near(n);
        take();
        int value = 0;
        auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
        if (ec != std::errc{} || value > limit) fail_near(n);
        return value;
    }

    // Starts after EXEC, or at the procedure's name when the keyword was left out. The line is
    // passed in because the token that gives it may be gone by then.
    Statement exec(int line) {
        Exec e;
        e.line = line;
        // The second token has to be looked at as well: in EXEC @rc = proc the variable receives
        // the status. EXEC @p without the = fails below, where an identifier is required.
        if (peek().kind == TokenKind::Variable && peek(1).kind == TokenKind::Symbol && peek(1).text == "=") {
            e.status_variable = use_variable(take());
            take();
        }
        // [database .] [schema .] procedure, with db..proc for the default schema.
        const Token& first = peek();
        if (first.kind != TokenKind::Identifier || (is_reserved(first) && !first.quoted)) fail_near(first);
        e.name_parts.push_back(take().text);
        while (at_symbol(".")) {
            take();
            // Checked after the dot is taken, so that a fourth part is refused. For db..proc a
            // second dot straight after the first adds an empty part and the loop takes that dot
            // next, giving {"db", "", "proc"}.
            if (e.name_parts.size() >= 3) fail_near(peek());
            if (at_symbol(".")) {
                e.name_parts.emplace_back();
                continue;
            }
            const Token& part = peek();
            if (part.kind != TokenKind::Identifier || (is_reserved(part) && !part.quoted)) fail_near(part);
            e.name_parts.push_back(take().text);
        }
        if (e.name_parts.back().empty()) fail_near(peek());
        // A call without arguments ends here. Without this test the loop below would demand an
        // expression.
        if (at_symbol(";") || peek().kind == TokenKind::End || starts_statement(peek())) return e;
        while (true) {
            ExecArgument arg;
            arg.line = peek().line;
            if (peek().kind == TokenKind::Variable && peek(1).kind == TokenKind::Symbol && peek(1).text == "=") {
                // This name belongs to the procedure called, not to the batch, so it isn't checked
                // against the declared variables. The value after the = is.
                arg.parameter = take().text;
                take();
            }
            if (at_keyword("DEFAULT")) {
                // DEFAULT leaves value empty, which is how an argument without a value is told
                // from one that is NULL.
                take();
            } else {
                arg.value = expression();
            }
            if (at_keyword("OUT") || at_keyword("OUTPUT")) {
                const Token& marker = take();
                // OUTPUT needs a variable to write back to. A literal, an operation or DEFAULT
                // fails here, at the line of the OUTPUT word.
                if (!arg.value || !std::holds_alternative<VariableRef>(*arg.value)) {
                    fail(179, 15, 1, "Cannot use the OUTPUT option when passing a constant to a stored procedure.",
                         marker.line);
                }
                arg.output = true;
            }
            e.arguments.push_back(std::move(arg));
            if (!at_symbol(",")) break;
            take();
        }
        return e;
    }

    // Reads the clauses in their fixed order: TOP, items, FROM with joins, WHERE, ORDER BY. A
    // clause out of place is left untaken and refused by run().
    Statement select() {
        Select s;
        s.line = take().line;
        // From here to the end of the SELECT, primary() accepts bare names as columns. A plain
        // flag is enough because a SELECT isn't parsed inside another one.
        columns_allowed_ = true;
        if (at_keyword("TOP")) {
            take();
            // Both TOP 5 and TOP (5) are read, and the closing parenthesis is demanded only if one
            // was opened. The count must be a literal, not a variable.
            bool parenthesized = at_symbol("(");
            if (parenthesized) take();
            const Token& n = peek();
            if (n.kind != TokenKind::Integer) fail_near(n);
            take();
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
            if (ec != std::errc{}) fail_near(n);
            s.top = value;
            if (parenthesized) expect_symbol(")");
        }
        while (true) {
            SelectItem item;
            const Token& start = peek();
            if (at_symbol("*")) {
                take();
                item.all_columns = true;
                s.items.push_back(std::move(item));
                if (!at_symbol(",")) break;
                take();
                continue;
            }
            if (start.kind == TokenKind::Identifier && !(is_reserved(start) && !start.quoted) &&
                peek(1).kind == TokenKind::Symbol && peek(1).text == "." && peek(2).kind == TokenKind::Symbol &&
                peek(2).text == "*") {
                // For v.* the item holds a column with an empty name and the qualifier v, next to
                // all_columns. A bare * leaves value unset.
                item.value = ColumnRef{"", {take().text}, start.line};
                take();
                take();
                item.all_columns = true;
                s.items.push_back(std::move(item));
                if (!at_symbol(",")) break;
                take();
                continue;
            }
            if ((is_keyword(start, "CAST") || is_keyword(start, "CONVERT")) && peek(1).kind == TokenKind::Symbol &&
                peek(1).text == "(") {
                // A conversion that begins an item is kept in item.cast, apart from its value.
                // Elsewhere in an expression it goes through cast_expression() and becomes a
                // CastRef.
                bool cast = is_keyword(take(), "CAST");
                take();
                if (cast) {
                    item.value = expression();
                    if (!at_keyword("AS")) fail_near(peek());
                    take();
                    // The 30 is the length for a type written without one: CAST(x AS varchar) is
                    // varchar(30), while in a DECLARE it is varchar(1).
                    item.cast = type_name(30);
                } else {
                    item.cast = type_name(30);
                    expect_symbol(",");
                    item.value = expression();
                    if (at_symbol(",")) {
                        // A style: the conversion is the column's expression.
                        take();
                        auto body = std::make_shared<CastExpr>();
                        // The type is copied, so item.cast stays set beside the CastRef that
                        // carries the style.
                        body->type = *item.cast;
                        body->value = std::move(item.value);
                        body->style = style_number();
                        item.value = CastRef{std::move(body), start.line};
                    }
                }
                expect_symbol(")");
            } else {
                item.value = expression();
            }
            if (at_keyword("AS")) {
                take();
                const Token& a = peek();
                if (!(a.kind == TokenKind::Identifier || a.kind == TokenKind::String || a.kind == TokenKind::NString) ||
                    (a.kind == TokenKind::Identifier && is_reserved(a) && !a.quoted)) {
                    // After AS an alias can be a name, a string or an N string; a reserved word
                    // has to be quoted.
                    fail_near(a);
                }
                item.alias = take().text;
            } else if ((peek().kind == TokenKind::Identifier && (!is_reserved(peek()) || peek().quoted) &&
                        !starts_statement(peek())) ||
                       peek().kind == TokenKind::String) {
                // Without AS, a word that could begin a statement is not an alias, so in SELECT 1
                // EXEC p the EXEC starts the next statement.
                item.alias = take().text;
            }
            s.items.push_back(std::move(item));
            if (!at_symbol(",")) break;
            take();
        }
        if (at_keyword("FROM")) {
            take();
            s.from = table_ref();
            while (at_keyword("JOIN") || at_keyword("INNER") || at_keyword("LEFT")) {
                Join join;
                // Read before the word is taken below. INNER JOIN and plain JOIN both leave it
                // false.
                join.left = at_keyword("LEFT");
                if (!at_keyword("JOIN")) {
                    take();
                    // OUTER is accepted after LEFT alone, so INNER OUTER JOIN fails at OUTER.
                    if (join.left && at_keyword("OUTER")) take();
                    if (!at_keyword("JOIN")) fail_near(peek());
                }
                take();
                join.table = table_ref();
                if (!at_keyword("ON")) fail_near(peek());
                take();
                join.on = condition_or();
                s.joins.push_back(std::move(join));
            }
        }
        if (at_keyword("WHERE")) {
            take();
            s.where = condition_or();
        }
        if (at_keyword("ORDER")) {
            take();
            if (!at_keyword("BY")) fail_near(peek());
            take();
            while (true) {
                OrderItem item;
                item.value = expression();
                // ASC is taken as well but changes nothing, as ascending is what an item without a
                // word gets.
                if (at_keyword("ASC") || at_keyword("DESC")) item.descending = is_keyword(take(), "DESC");
                s.order_by.push_back(std::move(item));
                if (!at_symbol(",")) break;
                take();
            }
        }
        // Outside a SELECT a bare name is a syntax error again, so a later SET @a = b is refused.
        columns_allowed_ = false;
        return s;
    }

    // [database.]schema.name [[AS] alias] after FROM and JOIN.
    TableRef table_ref() {
        TableRef from;
        from.line = peek().line;
        while (true) {
            const Token& part = peek();
            if (part.kind != TokenKind::Identifier || (is_reserved(part) && !part.quoted)) fail_near(part);
            from.name_parts.push_back(take().text);
            if (!at_symbol(".")) break;
            take();
            // Runs after a dot, so three parts pass and a fourth is refused. Unlike in exec(), an
            // empty part as in db..t is an error here.
            if (from.name_parts.size() >= 3) fail_near(peek());
        }
        if (at_keyword("AS")) take();
        // LEFT is ruled out by name, since otherwise FROM a LEFT JOIN b would read LEFT as the
        // alias of a.
        if (peek().kind == TokenKind::Identifier && (!is_reserved(peek()) || peek().quoted) &&
            !starts_statement(peek()) && !at_keyword("LEFT")) {
            from.alias = take().text;
        }
        return from;
    }

    // A search condition: OR of ANDs of NOTs of predicates, as SQL Server binds them.
    std::shared_ptr<const Condition> condition_or() {
        return joined("OR", Condition::Kind::Or, &Parser::condition_and);
    }

    std::shared_ptr<const Condition> condition_and() {
        return joined("AND", Condition::Kind::And, &Parser::condition_not);
    }

    // `next` [word `next`]...: the conditions `word` joins, left to right.
    std::shared_ptr<const Condition> joined(std::string_view word, Condition::Kind kind,
                                            std::shared_ptr<const Condition> (Parser::*next)()) {
        // next parses the operands, which bind tighter than word: condition_or() passes
        // condition_and, and that passes condition_not. This layering is what makes a OR b AND c
        // group as a OR (b AND c).
        auto left = (this->*next)();
        Chain chain(*this);
        while (at_keyword(word)) {
            // Counted before the right side is parsed, so that nesting within it adds to the links
            // already made.
            chain.link(peek());
            auto c = std::make_shared<Condition>();
            c->kind = kind;
            c->line = take().line;
            // The tree so far becomes the left child: a OR b OR c gives Or(Or(a, b), c), one level
            // deeper with each link.
            c->first = left;
            c->second = (this->*next)();
            left = c;
        }
        return left;
    }

    std::shared_ptr<const Condition> condition_not() {
        // Both a NOT and a parenthesized condition come back through here, so this one level
        // bounds the recursion of conditions.
        Nesting level(*this, peek());
        if (at_keyword("NOT")) {
            int line = take().line;
            auto c = std::make_shared<Condition>();
            c->kind = Condition::Kind::Not;
            c->line = line;
            // Calls itself and not condition_or(), so NOT a AND b is (NOT a) AND b.
            c->first = condition_not();
            return c;
        }
        return predicate();
    }

    // Reads one test: a comparison, IS [NOT] NULL, [NOT] LIKE or [NOT] IN. The right side is a
    // list in each case: one entry for a comparison or LIKE, one or more for IN, none for IS NULL.
    std::shared_ptr<const Condition> predicate() {
        if (at_symbol("(")) {
            take();
            // A parenthesis that opens a predicate is read as grouping a condition. It leaves no
            // node of its own, as the shape of the tree already holds the grouping.
            auto inner = condition_or();
            expect_symbol(")");
            return inner;
        }
        auto c = std::make_shared<Condition>();
        c->line = peek().line;
        c->left = expression();
        static constexpr std::array<std::string_view, 7> ops = {"=", "<>", "!=", "<", ">", "<=", ">="};
        const Token& op = peek();
        if (op.kind == TokenKind::Symbol && in(op.text, ops)) {
            c->kind = Condition::Kind::Compare;
            c->op = take().text;
            c->right.push_back(expression());
            return c;
        }
        if (at_keyword("IS")) {
            take();
            c->kind = Condition::Kind::IsNull;
            if (at_keyword("NOT")) {
                take();
                c->negated = true;
            }
            if (!at_keyword("NULL")) fail_near(peek());
            take();
            return c;
        }
        if (at_keyword("NOT")) {
            take();
            // Marks NOT IN and NOT LIKE within the node itself; a NOT in front of a whole
            // predicate gets its own node in condition_not().
            c->negated = true;
            if (!(at_keyword("IN") || at_keyword("LIKE"))) fail_near(peek());
        }
        if (at_keyword("LIKE")) {
            take();
            c->kind = Condition::Kind::Like;
            c->right.push_back(expression());
            // ESCAPE is refused by name, so the error points at that word.
            if (at_keyword("ESCAPE")) fail_near(peek());
            return c;
        }
        if (at_keyword("IN")) {
            take();
            c->kind = Condition::Kind::In;
            expect_symbol("(");
            while (true) {
                // At least one value is needed: for IN () the expression fails at the closing
                // parenthesis.
                c->right.push_back(expression());
                if (!at_symbol(",")) break;
                take();
            }
            expect_symbol(")");
            return c;
        }
        // An expression by itself is no condition, so WHERE a fails at the token after it, or
        // names a when the batch ends there.
        fail_near(peek());
    }

    // CAST(value AS type) or CONVERT(type, value[, style]) inside an expression.
    Expr cast_expression() {
        const Token& word = take();
        bool cast = is_keyword(word, "CAST");
        auto body = std::make_shared<CastExpr>();
        // The callers have checked that a parenthesis follows the word, so it is taken without a
        // test.
        take();  // (
        if (cast) {
            body->value = expression();
            if (!at_keyword("AS")) fail_near(peek());
            take();
            // Uses the same default length of 30 as a conversion at the start of a SELECT item.
            body->type = type_name(30);
        } else {
            body->type = type_name(30);
            expect_symbol(",");
            body->value = expression();
            if (at_symbol(",")) {
                take();
                body->style = style_number();
            }
        }
        expect_symbol(")");
        return CastRef{std::move(body), word.line};
    }

    // CASE [operand] WHEN ... THEN ... [ELSE ...] END.
    Expr case_expression() {
        int line = take().line;
        auto body = std::make_shared<CaseExpr>();
        // The operand decides the form for all branches: with one, the WHENs are expressions
        // stored in values; without, they are conditions stored in conditions. One of the two
        // lists stays empty.
        if (!at_keyword("WHEN")) body->operand = expression();
        // At least one WHEN is required, and this test also catches an operand followed by
        // something else.
        if (!at_keyword("WHEN")) fail_near(peek());
        while (at_keyword("WHEN")) {
            take();
            if (body->operand) {
                Expr when = expression();
                if (!at_keyword("THEN")) fail_near(peek());
                take();
                body->values.emplace_back(std::move(when), expression());
            } else {
                auto when = condition_or();
                if (!at_keyword("THEN")) fail_near(peek());
                take();
                body->conditions.emplace_back(std::move(when), expression());
            }
        }
        if (at_keyword("ELSE")) {
            take();
            // Without an ELSE, otherwise stays unset.
            body->otherwise = expression();
        }
        if (!at_keyword("END")) fail_near(peek());
        take();
        return CaseRef{std::move(body), line};
    }

    // Operators bind as in SQL Server: unary minus, then * / %, then + -,
    // each left to right.
    Expr expression() {
        Expr left = product();
        Chain chain(*this);
        while (peek().kind == TokenKind::Symbol && (peek().text == "+" || peek().text == "-")) {
            const Token& op = take();
            // Counts the link before the right operand is parsed. A long sum makes a tree as deep
            // as it has operators, so it has to meet the same limit as parentheses do.
            chain.link(op);
            // What has been read becomes the left operand: 1 - 2 - 3 is (1 - 2) - 3, which is -4.
            // The order in which C++ evaluates the arguments doesn't matter, because product()
            // doesn't use left.
            left = operation(op, std::move(left), product());
        }
        return left;
    }

    Expr product() {
        // Operands come from unary(), so a sign binds tighter than * and /; expression() calls
        // this for its own operands, which makes 2 + 3 * 4 group as 2 + (3 * 4).
        Expr left = unary();
        Chain chain(*this);
        while (peek().kind == TokenKind::Symbol && (peek().text == "*" || peek().text == "/" || peek().text == "%")) {
            const Token& op = take();
            chain.link(op);
            left = operation(op, std::move(left), unary());
        }
        return left;
    }

    // Builds the node for a binary operator, or for unary minus when right is empty. The symbol's
    // first character is enough, since the callers pass one-character operators.
    static Expr operation(const Token& op, Expr left, std::optional<Expr> right) {
        auto body = std::make_shared<Operation>();
        body->op = op.text[0];
        body->left = std::move(left);
        body->right = std::move(right);
        return OperatorRef{std::move(body), op.line};
    }

    Expr unary() {
        const Token& t = peek();
        // Parentheses, signs, CASE, CAST and function arguments all lead back here, so this one
        // level bounds the recursion of expressions.
        Nesting level(*this, t);
        // A sign directly before a number is left to primary(), which makes one signed literal of
        // it. Function arguments depend on this: they must be literals, and -5 would otherwise be
        // an operation.
        if (t.kind == TokenKind::Symbol && (t.text == "-" || t.text == "+") && peek(1).kind != TokenKind::Integer &&
            peek(1).kind != TokenKind::Decimal) {
            take();
            Expr operand = unary();
            // A unary plus leaves no node. t can still be read after the recursive call, because
            // tokens keep their place in the deque.
            if (t.text == "+") return operand;
            return operation(t, std::move(operand), std::nullopt);
        }
        if (at_symbol("(")) {
            take();
            Expr inner = expression();
            expect_symbol(")");
            return inner;
        }
        return primary();
    }

    // Reached through unary(), which has counted its level.
    Expr primary() {
        const Token& t = peek();
        switch (t.kind) {
            case TokenKind::Variable:
                take();
                // Names that begin with @@ are system variables and need no declaration.
                if (t.text.rfind("@@", 0) == 0) return SystemVariable{t.text, t.line};
                return VariableRef{use_variable(t), t.line};
            case TokenKind::Integer:
                take();
                return Literal{Literal::Kind::Integer, t.text, false};
            case TokenKind::Decimal:
                take();
                return Literal{Literal::Kind::Decimal, t.text, false};
            case TokenKind::String:
                take();
                return Literal{Literal::Kind::String, t.text, false};
            case TokenKind::NString:
                take();
                return Literal{Literal::Kind::NString, t.text, false};
            case TokenKind::Binary:
                take();
                return Literal{Literal::Kind::Binary, t.text, false};
            case TokenKind::Symbol:
                if ((t.text == "-" || t.text == "+") &&
                    (peek(1).kind == TokenKind::Integer || peek(1).kind == TokenKind::Decimal)) {
                    bool negative = t.text == "-";
                    take();
                    const Token& number = take();
                    // Sign and number become one literal, with the digits in the text and the sign
                    // in the flag.
                    return Literal{number.kind == TokenKind::Integer ? Literal::Kind::Integer : Literal::Kind::Decimal,
                                   number.text, negative};
                }
                break;
            case TokenKind::Identifier:
                if (is_keyword(t, "NULL")) {
                    take();
                    return Literal{Literal::Kind::Null, "", false};
                }
                // CASE, CAST and CONVERT have to be tried before the general function call below,
                // which would read CAST( as a call of that name.
                if (is_keyword(t, "CASE")) return case_expression();
                if (is_keyword(t, "CURRENT_TIMESTAMP") && !t.quoted) {  // GETDATE() without its parentheses
                    take();
                    return FunctionCall{"current_timestamp", {}, t.line};
                }
                if ((is_keyword(t, "CAST") || is_keyword(t, "CONVERT")) && peek(1).kind == TokenKind::Symbol &&
                    peek(1).text == "(") {
                    return cast_expression();
                }
                if (!t.quoted && peek(1).kind == TokenKind::Symbol && peek(1).text == "(") {
                    FunctionCall call{take().text, {}, t.line};
                    take();
                    while (!at_symbol(")")) {
                        Expr arg = expression();
                        auto* lit = std::get_if<Literal>(&arg);
                        // An argument that isn't a plain or signed literal, such as a column or a
                        // nested call, is refused. The error names the token after the argument.
                        if (!lit) fail_near(peek());
                        call.arguments.push_back(std::move(*lit));
                        if (!at_symbol(",")) break;
                        take();
                    }
                    expect_symbol(")");
                    return call;
                }
                // A column, in a SELECT: name, v.name, sys.objects.name, db.sys.objects.name.
                if (columns_allowed_ && (!is_reserved(t) || t.quoted)) {
                    std::vector<std::string> parts{take().text};
                    // Takes up to four parts, and takes a dot only when a usable name follows it.
                    // The last part is the column and the others qualify it: db.sys.objects.name
                    // gives "name" with {"db", "sys", "objects"}.
                    while (parts.size() < 4 && at_symbol(".") && peek(1).kind == TokenKind::Identifier &&
                           (!is_reserved(peek(1)) || peek(1).quoted)) {
                        take();
                        parts.push_back(take().text);
                    }
                    std::string name = std::move(parts.back());
                    parts.pop_back();
                    return ColumnRef{std::move(name), std::move(parts), t.line};
                }
                // Outside a SELECT a bare name ends here and is reported as a syntax error.
                break;
            case TokenKind::End:
                break;
        }
        fail_near(t);
    }

    // The name of a variable the batch has declared (137 otherwise).
    std::string use_variable(const Token& t) {
        // Looked up in lower case, but returned as the batch wrote it, so code that uses the
        // result has to ignore case too.
        if (declared_.count(text::lower(t.text)) == 0) {
            fail(137, 15, 2, "Must declare the scalar variable \"" + t.text + "\".", t.line);
        }
        return t.text;
    }

    // Grows at the back and is never trimmed, since references into it are held across calls and
    // fail_near() looks back one token.
    std::deque<Token> tokens_;
    std::optional<TokenStream> stream_;  // the tokens not read yet, when they come one by one
    // Index of the current token; it moves forward only, in take().
    std::size_t pos_ = 0;
    // Keys are names in lower case, with their @. Within the parser the map answers whether a name
    // is declared; the types are stored but not looked up.
    std::map<std::string, ColumnType> declared_;
    int type_count_ = 0;
    bool columns_allowed_ = false;  // inside a SELECT, a name is a column
    int depth_ = 0;                 // levels of Nesting open
};

}  // namespace

ParseResult parse(std::string_view sql, const std::vector<Predeclared>& parameters) {
    ParseResult result;
    try {
        // Tokens are read on demand, so a batch that fails early is not tokenized to its end by
        // this pass.
        Parser parser(TokenStream(sql), parameters);
        result.batch = parser.run();
        result.tokens = parser.tokens_read();
    } catch (const Abort& abort) {
        result.error = abort.error;
        // The caller gets a whole batch or an error, not the statements that came before the
        // error.
        result.batch = {};
    }
    // A text that doesn't tokenize is refused for that, whatever the parse
    // found first, except a statement nested too deeply: its parse stopped
    // at the limit, and the rest is not read.
    if (result.error && result.error->number != 191) {
        TokenStream rest(sql);
        // Reads the text again from its start, this time to the End token, just to see whether it
        // has a lexical error. Texts that parse well don't pay for this second pass.
        while (rest.next().kind != TokenKind::End) {
        }
        // The lexical error replaces the syntax error, even where the syntax error stands earlier
        // in the text.
        if (const auto& e = rest.error()) result.error = ParseError{e->number, 15, 1, e->text, e->line};
    }
    return result;
}

// Tokenizes the whole text first, so a lexical error anywhere is reported ahead of a syntax error.
// The parser then works on the finished list.
DeclarationsResult parse_declarations(std::string_view text) {
    DeclarationsResult result;
    TokenList list = tokenize(text);
    if (list.error) {
        result.error = ParseError{list.error->number, 15, 1, list.error->text, list.error->line};
        return result;
    }
    // A single token is the End token. Such a text is an empty list and not an error, whereas
    // declarations() would fail on it.
    if (list.tokens.size() == 1) return result;  // no parameters
    try {
        result.parameters = Parser(std::move(list.tokens), {}).declarations();
    } catch (const Abort& abort) {
        result.error = abort.error;
        result.parameters.clear();
    }
    return result;
}

// Gives an empty list for a text that doesn't tokenize, doesn't parse or has something after the
// name. Callers can't tell these cases apart.
std::vector<std::string> parse_name(std::string_view text) {
    TokenList list = tokenize(text);
    if (list.error) return {};
    try {
        return Parser(std::move(list.tokens), {}).name();
    } catch (const Abort&) {
        return {};
    }
}

}  // namespace messim::sql
