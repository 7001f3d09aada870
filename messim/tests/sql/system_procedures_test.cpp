// Remote procedure calls: sp_executesql with typed parameters, prepared
// statements by handle, the system procedures by number and by name, and
// the catalog's procedures with their OUTPUT parameters.
#include <gtest/gtest.h>

#include "messim_limits.h"
#include "session_helpers.h"
#include "sql/prepared_memory.h"

namespace messim::sql {
namespace {

using namespace recording;

// Procedure 10 is sp_executesql: parameter 0 is the statement, 1 the declarations, and the values
// follow.
TEST(Rpc, ExecuteSqlBindsTypedValuesAndAnswersOutputParameters) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    // A value that would break out of a quoted literal stays a value.
    const std::string hostile = "x'); exec uspProbe 'y', 'z";
    RpcCall call = system_call(10, {text("exec dbo.uspProbe @P1, @P2, @Out OUTPUT, @code OUTPUT"),
                                    text("@P1 nvarchar(40), @P2 varchar(40), @Out nvarchar(4000) OUTPUT, @code int OUTPUT"),
                                    text(hostile, "@P1"), integer(42, "@P2"), output(TypeKind::NVarChar, "@Out"),
                                    output(TypeKind::Int, "@code")});
    BatchReply reply = session.run_rpc(call);
    EXPECT_EQ(errors(reply), std::vector<int>{});
    ASSERT_EQ(catalog.calls.size(), 1u);
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][0]), hostile);
    // The integer 42 is converted to the declared varchar(40) before the procedure sees it, so it
    // arrives as text.
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][1]), "42");
    // The first three events belong to uspProbe, the rest to sp_executesql itself, hence two
    // return statuses. The number after RETURNVALUE is the zero-based position in the request:
    // statement 0, declarations 1, @P1 2, @P2 3, @Out 4, @code 5.
    EXPECT_EQ(shape(reply),
              (Strings{"DONEINPROC", "RETURNSTATUS", "DONEPROC", "RETURNSTATUS", "RETURNVALUE 4", "RETURNVALUE 5", "DONEPROC"}));
    auto rv = return_values(reply);
    EXPECT_EQ(rv[0]->name, "@Out");
    EXPECT_EQ(std::get<std::string>(rv[0]->value), "\"好\"");
    EXPECT_EQ(std::get<std::int64_t>(rv[1]->value), 7);
}

TEST(Rpc, ManyParametersBindByNameWhateverTheirOrderAndCase) {
    // Two values by position for the first two declarations, then 20 000
    // by name, in reverse order and upper case, one of them twice (the
    // later value binds).
    constexpr int n = 20000;
    std::string declarations = "@u1 int, @u2 int";
    for (int i = 0; i < n; ++i) declarations += ", @p" + std::to_string(i) + " int";
    // 101 and 102 carry no name and bind to @u1 and @u2, the first two declarations. The -1 for
    // @P7 is overridden when the loop below sends 7 under the same name.
    std::vector<RpcParameter> p = {text("SELECT @p0, @p7, @p19999, @u1, @u2"), text(declarations), integer(101),
                                   integer(102), integer(-1, "@P7")};
    for (int i = n - 1; i >= 0; --i) p.push_back(integer(i, "@P" + std::to_string(i)));
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_rpc(system_call(10, p));
    EXPECT_EQ(errors(reply), std::vector<int>{});
    const auto* rows = std::get_if<ResultSet>(&reply.events.front());
    ASSERT_TRUE(rows && rows->rows.size() == 1);
    // @p7 must read 7 and not -1, which shows that the later value won. The lower-case names in
    // the statement find values sent in upper case.
    EXPECT_EQ(rows->rows[0], (std::vector<Value>{std::int64_t{0}, std::int64_t{7}, std::int64_t{19999},
                                                 std::int64_t{101}, std::int64_t{102}}));
}

TEST(Rpc, ExecuteSqlErrors) {
    struct Case {
        const char* name;
        std::vector<RpcParameter> parameters;
        int error;
    };
    // SELEC 1 gives 2812, could not find stored procedure, and not a syntax error: a batch that
    // opens with an unknown word is read as a call of a procedure by that name.
    const std::vector<Case> cases = {
        {"parameter not supplied", {text("SELECT @P1"), text("@P1 int")}, 8178},
        {"bad declarations", {text("SELECT 1"), text("@P1 int int")}, 102},
        {"unknown type", {text("SELECT 1"), text("@P1 geography")}, 2715},
        {"value that doesn't convert", {text("SELECT @P1"), text("@P1 int"), text("abc", "@P1")}, 245},
        {"statement not text", {integer(1)}, 214},
        {"syntax error in the statement", {text("SELEC 1")}, 2812},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCatalog catalog;
        Session session(catalog, info);
        BatchReply reply = session.run_rpc(system_call(10, c.parameters));
        EXPECT_EQ(errors(reply), std::vector<int>{c.error});
        // A failed call still has to end with the DONE of a procedure. The type is asserted first
        // because std::get on another event would throw.
        ASSERT_TRUE(std::holds_alternative<Done>(reply.events.back()));
        EXPECT_EQ(std::get<Done>(reply.events.back()).kind, Done::Kind::Proc);
        // The session goes on.
        EXPECT_EQ(std::get<std::int64_t>(cell(session.run_batch("SELECT 1"))), 1);
    }
}

TEST(Rpc, PreparedStatementsLiveByHandleUntilUnprepared) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    // Procedure 11 is sp_prepare. It takes the handle as an output parameter, then declarations,
    // statement and options, and the handle comes back as the first return value.
    BatchReply prepared = session.run_rpc(
        system_call(11, {output(TypeKind::Int, "@handle"), text("@P1 int, @P2 nvarchar(10)"), text("SELECT @P2, @P1"),
                         integer(1)}));
    ASSERT_EQ(return_values(prepared).size(), 1u);
    std::int64_t handle = std::get<std::int64_t>(return_values(prepared)[0]->value);

    for (int n : {5, 6}) {
        // Procedure 12 is sp_execute: the handle, then the values in declaration order. The
        // statement selects @P2 before @P1, so the text is column 0 and the number column 1.
        BatchReply run = session.run_rpc(system_call(12, {integer(handle), integer(n), text("第" + std::to_string(n))}));
        EXPECT_EQ(errors(run), std::vector<int>{});
        EXPECT_EQ(std::get<std::string>(cell(run, 0)), "第" + std::to_string(n));
        EXPECT_EQ(std::get<std::int64_t>(cell(run, 1)), n);
    }
    // sp_prepexec prepares and runs at once; its handle comes back first.
    BatchReply both = session.run_rpc(
        system_call(13, {output(TypeKind::Int), text("@a int"), text("SELECT @a"), integer(9)}));
    // The handle is parameter 0 of the request, hence RETURNVALUE 0. It arrives after the rows and
    // the return status.
    EXPECT_EQ(shape(both), (Strings{"ROWS", "DONEINPROC(1)", "RETURNSTATUS", "RETURNVALUE 0", "DONEPROC"}));
    EXPECT_NE(std::get<std::int64_t>(return_values(both)[0]->value), handle);

    // Procedure 15 is sp_unprepare. After it the handle is unknown, and both running it and
    // unpreparing it again give 8179.
    EXPECT_EQ(errors(session.run_rpc(system_call(15, {integer(handle)}))), std::vector<int>{});
    EXPECT_EQ(errors(session.run_rpc(system_call(12, {integer(handle), integer(1), text("x")}))),
              std::vector<int>{8179});
    EXPECT_EQ(errors(session.run_rpc(system_call(15, {integer(handle)}))), std::vector<int>{8179});
    // Handles belong to their session.
    Session other(catalog, info);
    // This handle is still live in the first session, so the error below can come only from asking
    // in another one.
    std::int64_t kept = std::get<std::int64_t>(return_values(both)[0]->value);
    EXPECT_EQ(errors(other.run_rpc(system_call(12, {integer(kept), integer(1)}))), std::vector<int>{8179});
}

// The limit is on statements held at once: 10000 fit, the next is refused with 50000, and
// unpreparing one lets another in.
TEST(Rpc, AConnectionKeepsABoundedNumberOfPreparedStatements) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    auto prepare = [&] {
        return session.run_rpc(system_call(11, {output(TypeKind::Int), text(""), text("SELECT 1"), integer(1)}));
    };
    std::int64_t first = 0;
    for (int i = 0; i < 10000; ++i) {
        BatchReply r = prepare();
        ASSERT_EQ(errors(r), std::vector<int>{}) << i;
        if (i == 0) first = std::get<std::int64_t>(return_values(r)[0]->value);
    }
    EXPECT_EQ(errors(prepare()), std::vector<int>{50000});
    EXPECT_EQ(errors(session.run_rpc(system_call(15, {integer(first)}))), std::vector<int>{});
    EXPECT_EQ(errors(prepare()), std::vector<int>{});
}

// sp_prepare of a statement holding a literal of `characters`.
RpcCall prepare_literal(std::size_t characters) {
    return system_call(11, {output(TypeKind::Int), text(""), text("SELECT N'" + std::string(characters, 'x') + "'"),
                            integer(1)});
}

TEST(Rpc, AConnectionsPreparedStatementsAreBoundedInBytes) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    constexpr std::size_t kStatement = 1024 * 1024;
    std::size_t kept = 0;
    std::int64_t first = 0;
    BatchReply refused;
    // 100 is only a stop. If nothing were refused, the reply would stay empty and the check for
    // 701 below would fail.
    for (int i = 0; i < 100; ++i) {
        BatchReply r = session.run_rpc(prepare_literal(kStatement));
        if (!errors(r).empty()) {
            refused = std::move(r);
            break;
        }
        // The count is tested before it goes up, so the handle kept is that of the first
        // statement, to be unprepared later.
        if (kept++ == 0) first = std::get<std::int64_t>(return_values(r)[0]->value);
    }
    // About as many as fit the budget, then SQL Server's out-of-memory error.
    EXPECT_GE(kept, limits::kMaxPreparedBytesPerConnection / kStatement / 2);
    // Strictly fewer than the text alone would allow, because a statement is charged for more than
    // its characters. With a budget of 64 such statements, from 32 to 63 would pass.
    EXPECT_LT(kept, limits::kMaxPreparedBytesPerConnection / kStatement);
    EXPECT_EQ(errors(refused), std::vector<int>{701});
    const auto& m = std::get<Message>(refused.events.at(0));
    EXPECT_EQ(m.severity, 17);
    EXPECT_NE(m.text.find("This connection's prepared statements would hold more than"), std::string::npos) << m.text;
    EXPECT_LE(session.context().prepared_bytes, limits::kMaxPreparedBytesPerConnection);
    // The session goes on; a statement unprepared makes room again.
    EXPECT_EQ(std::get<std::int64_t>(cell(session.run_batch("SELECT 1"))), 1);
    EXPECT_EQ(errors(session.run_rpc(system_call(15, {integer(first)}))), std::vector<int>{});
    EXPECT_EQ(errors(session.run_rpc(prepare_literal(kStatement))), std::vector<int>{});
    // A statement larger than the whole budget is refused at once.
    Session other(catalog, info);
    EXPECT_EQ(errors(other.run_rpc(prepare_literal(limits::kMaxPreparedBytesPerConnection))), std::vector<int>{701});
    // A refused statement must leave no entry behind, or its handle would take up room for
    // nothing.
    EXPECT_TRUE(other.context().prepared.empty());
}

TEST(Rpc, ADenseStatementCountsMoreThanItsText) {
    // One-character items: a parse far larger than the text.
    std::string items = "SELECT 1";
    while (items.size() < 100000) items += ",1";
    RecordingCatalog catalog;
    Session session(catalog, info);
    int kept = 0;
    // The loop ends at the first refusal, or at 100 statements.
    while (kept < 100 && errors(session.run_rpc(system_call(11, {output(TypeKind::Int), text(""), text(items),
                                                                 integer(1)})))
                             .empty()) {
        ++kept;
    }
    EXPECT_GT(kept, 0);
    // The text kept must come to less than a quarter of the budget. Each statement is 100000
    // characters long, so 20 of them would count as 2000000 here.
    EXPECT_LT(static_cast<std::size_t>(kept) * items.size(), limits::kMaxPreparedBytesPerConnection / 4);
}

// PreparedCharge counts bytes for the whole process and gives them back when it is destroyed. The
// test fills that total from outside the session, then follows it through unprepare, reset and the
// end of a session.
TEST(Rpc, AllConnectionsPreparedStatementsAreBoundedInBytes) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    // The total is shared by the process, so the checks compare with this starting value and not
    // with zero.
    std::size_t before = PreparedCharge::in_all();
    {
        // The rest of the process's budget, held elsewhere, but for a little.
        PreparedCharge elsewhere = PreparedCharge::take(limits::kMaxPreparedBytesInAll - before - 1000);
        ASSERT_TRUE(elsewhere);
        // One byte more than is left is refused, and a refused take adds nothing to the total.
        EXPECT_FALSE(PreparedCharge::take(1001));
        BatchReply r = session.run_rpc(prepare_literal(2000));
        ASSERT_EQ(errors(r), std::vector<int>{701});
        // Both budgets answer 701, so only the wording tells which one ran out.
        EXPECT_NE(std::get<Message>(r.events.at(0)).text.find("The prepared statements of all connections"),
                  std::string::npos);
        EXPECT_EQ(PreparedCharge::in_all(), limits::kMaxPreparedBytesInAll - 1000);
    }
    // Given back: room again, and every path gives its bytes back.
    EXPECT_EQ(PreparedCharge::in_all(), before);
    BatchReply r = session.run_rpc(prepare_literal(2000));
    ASSERT_EQ(errors(r), std::vector<int>{});
    std::int64_t handle = std::get<std::int64_t>(return_values(r)[0]->value);
    EXPECT_GT(PreparedCharge::in_all(), before);
    session.run_rpc(system_call(15, {integer(handle)}));
    EXPECT_EQ(PreparedCharge::in_all(), before);
    session.run_rpc(prepare_literal(2000));
    // The reset drops the prepared statement without an sp_unprepare, and its bytes must come back
    // all the same.
    session.reset(false);
    EXPECT_EQ(PreparedCharge::in_all(), before);
    {
        // The same for a session that ends with a statement still prepared.
        Session closing(catalog, info);
        closing.run_rpc(prepare_literal(2000));
        EXPECT_GT(PreparedCharge::in_all(), before);
    }
    EXPECT_EQ(PreparedCharge::in_all(), before);
}

TEST(Rpc, SystemProceduresByNameAreTheNumberedOnes) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    RpcCall named{"sp_prepare", 0, {output(TypeKind::Int), text(""), text("SELECT 3"), integer(1)}};
    BatchReply reply = session.run_rpc(named);
    ASSERT_EQ(return_values(reply).size(), 1u);
    std::int64_t handle = std::get<std::int64_t>(return_values(reply)[0]->value);
    // Brackets and the sys schema are seen through, and a handle made under one name works under
    // the other. The statement declares no parameters, so the handle is all that is sent.
    RpcCall run{"[sys].[sp_execute]", 0, {integer(handle)}};
    EXPECT_EQ(std::get<std::int64_t>(cell(session.run_rpc(run))), 3);
}

TEST(Rpc, AProcedureByNameAnswersItsOutputsAfterItsReturnStatus) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    // As FreeTDS's ODBC driver sends {call ...}: unnamed, in order.
    RpcCall call{"dbo.uspProbe", 0, {text("SN1"), text("站1"), output(TypeKind::NVarChar), output(TypeKind::Int)}};
    BatchReply reply = session.run_rpc(call);
    // Called directly, the procedure has one return status, where sp_executesql gives two. Its
    // outputs are numbered 2 and 3 after the two inputs.
    EXPECT_EQ(shape(reply), (Strings{"DONEINPROC", "RETURNSTATUS", "RETURNVALUE 2", "RETURNVALUE 3", "DONEPROC"}));
    auto rv = return_values(reply);
    EXPECT_EQ(std::get<std::string>(rv[0]->value), "\"好\"");
    EXPECT_EQ(rv[0]->type.kind, TypeKind::NVarChar);
    EXPECT_EQ(std::get<std::int64_t>(rv[1]->value), 7);
    ASSERT_EQ(reply.calls.size(), 1u);
    EXPECT_EQ(reply.calls[0].arguments, (Strings{"'SN1'", "'站1'", "? OUT", "? OUT"}));

    // By name, in any order; an input passed for an output parameter is taken as input.
    RpcCall named{"uspProbe", 0, {integer(1, "@Code"), text("b", "@B"), text("a", "@A"), text("", "@Out")}};
    reply = session.run_rpc(named);
    // @Out and @Code were sent as plain inputs, so no RETURNVALUE comes back for them.
    EXPECT_EQ(shape(reply), (Strings{"DONEINPROC", "RETURNSTATUS", "DONEPROC"}));
    // @A was sent third but is the procedure's first parameter, so its value must land at index 0.
    EXPECT_EQ(std::get<std::string>(catalog.calls.back()[0]), "a");

    EXPECT_EQ(errors(session.run_rpc(RpcCall{"dbo.uspNoSuch", 0, {}})), std::vector<int>{2812});
    BatchReply cursor = session.run_rpc(system_call(2, {}));  // sp_cursoropen: no server cursors here
    // The number 2 is turned into its name before the lookup fails, so the message can say which
    // procedure is absent.
    EXPECT_EQ(first_message(cursor)->text, "Could not find stored procedure 'sp_cursoropen'.");
    // An unknown parameter name gives 8145, a required parameter left out 201, and OUTPUT asked of
    // the second parameter, which is an input, 8162.
    EXPECT_EQ(errors(session.run_rpc(RpcCall{"uspProbe", 0, {text("a", "@Nope")}})), std::vector<int>{8145});
    EXPECT_EQ(errors(session.run_rpc(RpcCall{"uspProbe", 0, {text("a")}})), std::vector<int>{201});
    EXPECT_EQ(errors(session.run_rpc(RpcCall{"uspProbe", 0, {text("a"), output(TypeKind::Int)}})), std::vector<int>{8162});
}

}  // namespace
}  // namespace messim::sql
