// The tokens of the T-SQL that stations send, and the tokenizer that makes
// them. The tokenizer skips white space and comments and never throws: a
// batch it cannot read yields a LexError worded as SQL Server words it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/compare.h"

namespace messim::sql {

enum class TokenKind {
    Identifier,  // a name, plain, [bracketed] or "quoted"; `text` is the name itself
    Variable,    // @name (also @@name); `text` includes the @
    NString,     // N'...'; `text` is the value, quotes undoubled
    String,      // '...'; `text` is the value, quotes undoubled
    Binary,      // 0x...; `text` holds the bytes
    Integer,     // digits; `text` holds them
    Decimal,     // a number with a point or an exponent (1.5, .5, 2e-3); `text` as written
    Symbol,      // punctuation or an operator: , ; ( ) . = + - * / and the like
    End,         // the end of the batch
};

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;
    int line = 1;          // 1-based line of the token's first character
    bool quoted = false;   // an Identifier written as [..] or ".." (never a keyword)
};

// A batch the tokenizer could not read, worded as SQL Server words it.
struct LexError {
    int number = 0;
    std::string text;
    int line = 1;
};

struct TokenList {
    std::vector<Token> tokens;  // always ends with an End token
    std::optional<LexError> error;
};

// Splits `sql` (UTF-8) into tokens. Keywords are Identifier tokens; compare
// them with is_keyword, which ignores letter case.
TokenList tokenize(std::string_view sql);

class Lexer;

// The same tokens one at a time, for a parser that may stop before the end
// (a statement nested too deeply is refused without reading the rest).
// `sql` must outlive the stream.
class TokenStream {
public:
    explicit TokenStream(std::string_view sql);
    ~TokenStream();
    TokenStream(TokenStream&&) noexcept;
    TokenStream& operator=(TokenStream&&) noexcept;

    // The next token; End once the text is read, and again after it. A
    // lexical error ends the stream there, and error() then says what.
    Token next();
    const std::optional<LexError>& error() const { return error_; }

private:
    std::unique_ptr<Lexer> lexer_;
    TokenList buffer_;  // one token at a time, its room kept
    std::optional<LexError> error_;
    bool ended_ = false;
};

// True when `token` is the unquoted identifier `keyword` in any letter case.
bool is_keyword(const Token& token, std::string_view keyword);

// True for the words SQL Server reserves; a syntax error at one of them is
// reported as "near the keyword".
bool is_reserved(const Token& token);

}  // namespace messim::sql
