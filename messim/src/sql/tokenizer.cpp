#include <algorithm>
#include <array>
#include <cctype>

#include "sql/token.h"
#include "text/compare.h"

namespace messim::sql {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return std::isxdigit(c) != 0; }
// Non-ASCII bytes count as letters: SQL Server allows Unicode letters in names.
bool is_name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '#' || c >= 0x80;
}
bool is_name_part(unsigned char c) { return is_name_start(c) || is_digit(c) || c == '@' || c == '$'; }

int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    return std::tolower(c) - 'a' + 10;
}

// SQL Server quotes at most this much of a string in its error texts.
std::string excerpt(std::string_view text) {
    constexpr std::size_t limit = 128;
    return std::string(text.substr(0, limit));
}

}  // namespace

class Lexer {
public:
    explicit Lexer(std::string_view sql) : sql_(sql) {}

    // Appends the next token to `out`, or End at the end of the text;
    // false once End is appended or a lexical error set.
    bool step(TokenList& out) {
        if (!skip_blanks(out)) return false;
        if (pos_ >= sql_.size()) {
            out.tokens.push_back(Token{TokenKind::End, "", line_, false});
            return false;
        }
        return next(out);
    }
    int line() const { return line_; }

    TokenList run() {
        TokenList out;
        // Room for the most tokens the text can hold (one per character),
        // so that the list is never copied as it grows: a large block comes
        // straight from the system (see serve()), and only the part used is
        // ever backed by memory.
        out.tokens.reserve(sql_.size() + 1);
        while (true) {
            if (!skip_blanks(out)) break;
            if (pos_ >= sql_.size()) break;
            if (!next(out)) break;
        }
        out.tokens.push_back(Token{TokenKind::End, "", line_, false});
        return out;
    }

private:
    unsigned char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < sql_.size() ? static_cast<unsigned char>(sql_[pos_ + ahead]) : 0;
    }
    bool more(std::size_t ahead = 0) const { return pos_ + ahead < sql_.size(); }
    void advance() {
        if (sql_[pos_] == '\n') ++line_;
        ++pos_;
    }

    // Skips white space and comments; false (with the error set) for a
    // comment that never ends.
    bool skip_blanks(TokenList& out) {
        while (more()) {
            unsigned char c = peek();
            if (is_space(c)) {
                advance();
            } else if (c == '-' && peek(1) == '-') {
                while (more() && peek() != '\n') advance();
            } else if (c == '/' && peek(1) == '*') {
                // Block comments nest in T-SQL.
                int depth = 0;
                int start_line = line_;
                while (more()) {
                    if (peek() == '/' && peek(1) == '*') {
                        ++depth;
                        advance();
                        advance();
                    } else if (peek() == '*' && peek(1) == '/') {
                        --depth;
                        advance();
                        advance();
                        if (depth == 0) break;
                    } else {
                        advance();
                    }
                }
                if (depth != 0) {
                    out.error = LexError{113, "Missing end comment mark '*/'.", start_line};
                    return false;
                }
            } else {
                break;
            }
        }
        return true;
    }

    bool next(TokenList& out) {
        unsigned char c = peek();
        int line = line_;
        if ((c == 'N' || c == 'n') && peek(1) == '\'') {
            advance();
            return quoted_string(out, TokenKind::NString, line);
        }
        if (c == '\'') return quoted_string(out, TokenKind::String, line);
        if (c == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            advance();
            advance();
            std::string digits;
            while (more() && is_hex(peek())) {
                digits.push_back(static_cast<char>(peek()));
                advance();
            }
            // An odd count reads as if a leading zero were written.
            if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
            std::string bytes;
            for (std::size_t i = 0; i < digits.size(); i += 2) {
                bytes.push_back(static_cast<char>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1])));
            }
            out.tokens.push_back(Token{TokenKind::Binary, std::move(bytes), line, false});
            return true;
        }
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
            std::string text;
            bool decimal = false;
            auto digits = [&] {
                while (more() && is_digit(peek())) {
                    text.push_back(static_cast<char>(peek()));
                    advance();
                }
            };
            digits();
            if (peek() == '.') {
                decimal = true;
                text.push_back('.');
                advance();
                digits();
            }
            if ((peek() == 'e' || peek() == 'E') &&
                (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
                decimal = true;
                text.push_back('e');
                advance();
                if (!is_digit(peek())) {
                    text.push_back(static_cast<char>(peek()));
                    advance();
                }
                digits();
            }
            out.tokens.push_back(Token{decimal ? TokenKind::Decimal : TokenKind::Integer, std::move(text), line, false});
            return true;
        }
        if (c == '@') {
            std::string name = "@";
            advance();
            while (more() && is_name_part(peek())) {
                name.push_back(static_cast<char>(peek()));
                advance();
            }
            // A lone @ names nothing: leave it to the parser as a symbol.
            TokenKind kind = name.size() > 1 && name != "@@" ? TokenKind::Variable : TokenKind::Symbol;
            out.tokens.push_back(Token{kind, std::move(name), line, false});
            return true;
        }
        if (is_name_start(c)) {
            std::string name;
            while (more() && is_name_part(peek())) {
                name.push_back(static_cast<char>(peek()));
                advance();
            }
            out.tokens.push_back(Token{TokenKind::Identifier, std::move(name), line, false});
            return true;
        }
        if (c == '[') return delimited_name(out, ']', line);
        if (c == '"') return delimited_name(out, '"', line);
        // Everything else is a one-character symbol (two for the comparison
        // operators), left for the parser to accept or refuse.
        std::string sym(1, static_cast<char>(c));
        advance();
        if ((c == '<' || c == '>' || c == '!') && peek() == '=') {
            sym.push_back('=');
            advance();
        } else if (c == '<' && peek() == '>') {
            sym.push_back('>');
            advance();
        } else if (c >= 0x80) {
            // Keep a multi-byte character whole, so that messages quote it.
            while (more() && (peek() & 0xC0) == 0x80) {
                sym.push_back(static_cast<char>(peek()));
                advance();
            }
        }
        out.tokens.push_back(Token{TokenKind::Symbol, std::move(sym), line, false});
        return true;
    }

    // At the opening quote: reads up to the closing one, a doubled quote
    // standing for one.
    bool quoted_string(TokenList& out, TokenKind kind, int line) {
        advance();  // the opening quote
        std::string value;
        while (true) {
            if (!more()) {
                out.error = LexError{105, "Unclosed quotation mark after the character string '" + excerpt(value) + "'.",
                                     line_};
                return false;
            }
            unsigned char c = peek();
            advance();
            if (c == '\'') {
                if (peek() == '\'') {
                    value.push_back('\'');
                    advance();
                    continue;
                }
                break;
            }
            value.push_back(static_cast<char>(c));
        }
        out.tokens.push_back(Token{kind, std::move(value), line, false});
        return true;
    }

    bool delimited_name(TokenList& out, char close, int line) {
        advance();  // the opening [ or "
        std::string name;
        while (true) {
            if (!more()) {
                out.error = LexError{105, "Unclosed quotation mark after the character string '" + excerpt(name) + "'.",
                                     line_};
                return false;
            }
            unsigned char c = peek();
            advance();
            if (c == static_cast<unsigned char>(close)) {
                if (peek() == static_cast<unsigned char>(close)) {
                    name.push_back(close);
                    advance();
                    continue;
                }
                break;
            }
            name.push_back(static_cast<char>(c));
        }
        out.tokens.push_back(Token{TokenKind::Identifier, std::move(name), line, true});
        return true;
    }

    std::string_view sql_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

namespace {

// A subset of SQL Server's reserved words: those a station or a tool might
// plausibly send, so that a stray one is reported as SQL Server reports it.
constexpr std::array<std::string_view, 100> reserved_words = {
    "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "BACKUP", "BEGIN", "BETWEEN", "BREAK", "BY",
    "CASCADE", "CASE", "CHECK", "CLOSE", "COLUMN", "COMMIT", "CONSTRAINT", "CONTINUE", "CONVERT", "CREATE",
    "CROSS", "CURRENT", "CURSOR", "DATABASE", "DBCC", "DEALLOCATE", "DECLARE", "DEFAULT", "DELETE", "DENY",
    "DESC", "DISTINCT", "DROP", "ELSE", "END", "ESCAPE", "EXCEPT", "EXEC", "EXECUTE", "EXISTS", "FETCH",
    "FOR", "FOREIGN", "FROM", "FULL", "FUNCTION", "GOTO", "GRANT", "GROUP", "HAVING", "IF", "IN", "INDEX",
    "INNER", "INSERT", "INTERSECT", "INTO", "IS", "JOIN", "KEY", "KILL", "LEFT", "LIKE", "MERGE", "NOT",
    "NULL", "OF", "OFF", "ON", "OPEN", "OR", "ORDER", "OUTER", "PRIMARY", "PRINT", "PROC", "PROCEDURE",
    "RAISERROR", "RETURN", "REVOKE", "RIGHT", "ROLLBACK", "SELECT", "SET", "TABLE", "THEN", "TOP", "TRAN",
    "TRANSACTION", "TRUNCATE", "UNION", "UPDATE", "USE", "VALUES", "WHEN", "WHERE", "WHILE", "WITH",
};

}  // namespace

TokenList tokenize(std::string_view sql) { return Lexer(sql).run(); }

TokenStream::TokenStream(std::string_view sql) : lexer_(std::make_unique<Lexer>(sql)) {}
TokenStream::~TokenStream() = default;
TokenStream::TokenStream(TokenStream&&) noexcept = default;
TokenStream& TokenStream::operator=(TokenStream&&) noexcept = default;

Token TokenStream::next() {
    if (ended_) return Token{TokenKind::End, "", lexer_->line(), false};
    buffer_.tokens.clear();
    if (!lexer_->step(buffer_)) {
        ended_ = true;
        error_ = buffer_.error;
    }
    if (buffer_.tokens.empty()) return Token{TokenKind::End, "", lexer_->line(), false};
    return std::move(buffer_.tokens.back());
}

bool is_keyword(const Token& token, std::string_view keyword) {
    return token.kind == TokenKind::Identifier && !token.quoted && text::iequals(token.text, keyword);
}

bool is_reserved(const Token& token) {
    if (token.kind != TokenKind::Identifier || token.quoted) return false;
    return std::any_of(reserved_words.begin(), reserved_words.end(),
                       [&](std::string_view w) { return text::iequals(token.text, w); });
}

}  // namespace messim::sql
