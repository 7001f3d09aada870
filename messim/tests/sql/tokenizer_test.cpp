/*
 * Checks how SQL text is split into tokens: their kind, their text with quotes and escapes
 * resolved, their line, and the error given when a string, name or comment is never closed. Tables
 * of cases drive tokenize(), which returns the tokens with a final End, and an error if there was
 * one. TokenStream gives one token at a time, and the last test holds it to the result of
 * tokenize() on the same text.
 */
#include <gtest/gtest.h>

#include "sql/token.h"

namespace messim::sql {
namespace {

struct Expected {
    TokenKind kind;
    std::string text;
};

struct TokenCase {
    std::string name;
    std::string sql;
    std::vector<Expected> tokens;  // without the final End
};

// googletest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Tokens : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokens, SplitAsWritten) {
    const TokenCase& c = GetParam();
    TokenList list = tokenize(c.sql);
    ASSERT_FALSE(list.error) << list.error->text;
    // The one extra token is End. The sizes are asserted because the loop below indexes both
    // lists.
    ASSERT_EQ(list.tokens.size(), c.tokens.size() + 1);
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
        EXPECT_EQ(list.tokens[i].kind, c.tokens[i].kind) << "token " << i;
        EXPECT_EQ(list.tokens[i].text, c.tokens[i].text) << "token " << i;
    }
    EXPECT_EQ(list.tokens.back().kind, TokenKind::End);
}

using K = TokenKind;
// Some texts differ from the source on purpose. 0XABC has an odd number of digits and is padded in
// front to the bytes 0A BC, and 3E+4 comes out with a lower-case e. In 7e no digits follow the e,
// so it splits into the integer 7 and the name e.
INSTANTIATE_TEST_SUITE_P(
    Table, Tokens,
    testing::Values(
        TokenCase{"empty", "", {}},
        TokenCase{"only_blanks_and_comments", " \t\r\n-- x\n/* y */", {}},
        TokenCase{"keywords_and_names", "exec dbo.uspGetUnitInfo",
                  {{K::Identifier, "exec"}, {K::Identifier, "dbo"}, {K::Symbol, "."}, {K::Identifier, "uspGetUnitInfo"}}},
        TokenCase{"variables", "@OutPutxmls,@RETURN @@VERSION",
                  {{K::Variable, "@OutPutxmls"}, {K::Symbol, ","}, {K::Variable, "@RETURN"}, {K::Variable, "@@VERSION"}}},
        TokenCase{"national_string", "N'SN1'", {{K::NString, "SN1"}}},
        TokenCase{"lower_case_n", "n'x'", {{K::NString, "x"}}},
        TokenCase{"doubled_quotes", "'it''s' N''''", {{K::String, "it's"}, {K::NString, "'"}}},
        TokenCase{"empty_string", "''", {{K::String, ""}}},
        TokenCase{"sql_inside_a_string", "N'''); DROP TABLE x; --'", {{K::NString, "'); DROP TABLE x; --"}}},
        TokenCase{"comment_markers_inside_a_string", "'/* no */ -- no'", {{K::String, "/* no */ -- no"}}},
        TokenCase{"binary", "0xb2e2cad4", {{K::Binary, "\xb2\xe2\xca\xd4"}}},
        TokenCase{"binary_upper_x_odd_digits", "0XABC", {{K::Binary, std::string("\x0a\xbc", 2)}}},
        TokenCase{"empty_binary", "0x", {{K::Binary, ""}}},
        TokenCase{"integers_and_minus", "-12 0", {{K::Symbol, "-"}, {K::Integer, "12"}, {K::Integer, "0"}}},
        TokenCase{"decimals", "1.5 .5 1. 2e-3 3E+4 7e",
                  {{K::Decimal, "1.5"}, {K::Decimal, ".5"}, {K::Decimal, "1."}, {K::Decimal, "2e-3"},
                   {K::Decimal, "3e+4"}, {K::Integer, "7"}, {K::Identifier, "e"}}},
        TokenCase{"dot_between_names_is_a_symbol", "a.b", {{K::Identifier, "a"}, {K::Symbol, "."}, {K::Identifier, "b"}}},
        TokenCase{"bracketed_name", "[dbo].[usp ]]x]",
                  {{K::Identifier, "dbo"}, {K::Symbol, "."}, {K::Identifier, "usp ]x"}}},
        TokenCase{"quoted_name", "\"a\"\"b\"", {{K::Identifier, "a\"b"}}},
        TokenCase{"nested_comment", "a /* 1 /* 2 */ still */ b", {{K::Identifier, "a"}, {K::Identifier, "b"}}},
        TokenCase{"line_comment_ends_at_newline", "a -- b\nc", {{K::Identifier, "a"}, {K::Identifier, "c"}}},
        TokenCase{"symbols", "( ) ; = <> >=",
                  {{K::Symbol, "("}, {K::Symbol, ")"}, {K::Symbol, ";"}, {K::Symbol, "="}, {K::Symbol, "<>"}, {K::Symbol, ">="}}},
        TokenCase{"chinese_in_string_and_name", "N'测试' 工序",
                  {{K::NString, "测试"}, {K::Identifier, "工序"}}}),
    [](const auto& info) { return info.param.name; });

TEST(Tokens, CountLines) {
    TokenList list = tokenize("\nDECLARE @a int ;\n/* x\n y */ exec p");
    ASSERT_FALSE(list.error);
    EXPECT_EQ(list.tokens[0].line, 2);
    EXPECT_EQ(list.tokens[3].line, 2);
    EXPECT_EQ(list.tokens[4].line, 4);
}

TEST(Tokens, QuotedNameIsNeverAKeyword) {
    TokenList list = tokenize("[SELECT] SELECT");
    // Both tokens have the text SELECT, so the token itself must remember that it was quoted.
    // Without that, a column named [SELECT] would be read as the keyword.
    EXPECT_FALSE(is_keyword(list.tokens[0], "SELECT"));
    // Keywords match in any case.
    EXPECT_TRUE(is_keyword(list.tokens[1], "select"));
    EXPECT_FALSE(is_reserved(list.tokens[0]));
    EXPECT_TRUE(is_reserved(list.tokens[1]));
}

struct LexErrorCase {
    std::string name;
    std::string sql;
    int number;
    std::string text;
};

void PrintTo(const LexErrorCase& c, std::ostream* os) { *os << c.name; }

class LexErrors : public testing::TestWithParam<LexErrorCase> {};

TEST_P(LexErrors, WordedAsTheServerWordsThem) {
    TokenList list = tokenize(GetParam().sql);
    ASSERT_TRUE(list.error);
    EXPECT_EQ(list.error->number, GetParam().number);
    EXPECT_EQ(list.error->text, GetParam().text);
}

// The message quotes the text after its escapes are resolved: N'a''b is reported as 'a'b'.
// Comments nest, so two openings with a single end mark are still unclosed.
INSTANTIATE_TEST_SUITE_P(
    Table, LexErrors,
    testing::Values(
        LexErrorCase{"unclosed_string", "SELECT 'abc", 105, "Unclosed quotation mark after the character string 'abc'."},
        LexErrorCase{"unclosed_national_string", "exec p N'a''b", 105,
                     "Unclosed quotation mark after the character string 'a'b'."},
        LexErrorCase{"unclosed_bracket", "exec [dbo", 105, "Unclosed quotation mark after the character string 'dbo'."},
        LexErrorCase{"unclosed_comment", "SELECT 1 /* x", 113, "Missing end comment mark '*/'."},
        LexErrorCase{"unclosed_nested_comment", "/* /* */", 113, "Missing end comment mark '*/'."}),
    [](const auto& info) { return info.param.name; });

// One token at a time, the stream gives what tokenize() gives, and ends at
// a lexical error with that error.
TEST(TokenStream, GivesTheTokensOfTokenize) {
    // The list mixes clean texts with two that fail, an unclosed string and a nested comment
    // closed once, so the stream is compared on both paths.
    for (const char* sql : {"", "select 1", "exec p N'好', 0x41, @a OUT -- c\n/* x */ select [a b]",
                            "select 'unclosed", "select 1 /* /* */", "1.5e3 + .5"}) {
        SCOPED_TRACE(sql);
        TokenList whole = tokenize(sql);
        TokenStream stream(sql);
        std::vector<Token> streamed;
        // End is pushed before the loop stops, since the list from tokenize() holds it too, even
        // after an error.
        do {
            streamed.push_back(stream.next());
        } while (streamed.back().kind != TokenKind::End);
        // Asking past the end is allowed and goes on giving End, so a caller that looks ahead
        // needs no check of its own.
        EXPECT_EQ(stream.next().kind, TokenKind::End);  // and again after it
        ASSERT_EQ(streamed.size(), whole.tokens.size());
        for (std::size_t i = 0; i < streamed.size(); ++i) {
            EXPECT_EQ(streamed[i].kind, whole.tokens[i].kind) << i;
            EXPECT_EQ(streamed[i].text, whole.tokens[i].text) << i;
            EXPECT_EQ(streamed[i].line, whole.tokens[i].line) << i;
        }
        // Whether there is an error is compared first, so the stream's error can be read below
        // once tokenize() is known to have one.
        ASSERT_EQ(stream.error().has_value(), whole.error.has_value());
        if (whole.error) {
            EXPECT_EQ(stream.error()->number, whole.error->number);
        }
    }
}

}  // namespace
}  // namespace messim::sql
