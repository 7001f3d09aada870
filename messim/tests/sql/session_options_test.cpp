// FMTONLY, NOEXEC and PARSEONLY across a session's requests: what runs,
// what reaches the procedures (nothing, under any of them) and what the
// client is sent, as SQL Server answers; the isolation level kept.
#include <gtest/gtest.h>

#include "session_helpers.h"

namespace messim::sql {
namespace {

using namespace recording;

const std::string kCall = fill({"'a'", "'b'"});

// Under each option the station's call binds nothing and writes nothing;
// once it is off again the same call runs.
struct NothingRuns {
    std::string name;
    std::string on, off;
    Strings shape;  // of the call's reply while the option is on
};

void PrintTo(const NothingRuns& c, std::ostream* os) { *os << c.name; }

class Options : public testing::TestWithParam<NothingRuns> {};

TEST_P(Options, RunNoProcedureUntilTurnedOff) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    EXPECT_EQ(shape(session.run_batch(GetParam().on)), Strings{"DONE"});
    EXPECT_EQ(shape(session.run_batch(kCall)), GetParam().shape);
    EXPECT_TRUE(catalog.calls.empty());
    EXPECT_EQ(shape(session.run_batch(GetParam().off)), Strings{"DONE"});
    EXPECT_EQ(shape(session.run_batch(kCall)), (Strings{"DONEINPROC", "RETURNSTATUS", "DONEPROC", "ROWS", "DONE(1)"}));
    EXPECT_EQ(catalog.calls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    testing::Values(NothingRuns{"noexec", "SET NOEXEC ON", "SET NOEXEC OFF", {"DONE"}},
                    NothingRuns{"parseonly", "SET PARSEONLY ON", "SET PARSEONLY OFF", {"DONE"}},
                    // The SELECT answers its columns; the call only its status.
                    NothingRuns{"fmtonly", "SET FMTONLY ON", "SET FMTONLY OFF", {"RETURNSTATUS", "DONEPROC", "ROWS", "DONE"}}),
    [](const auto& info) { return info.param.name; });

// FreeTDS's bulk copy out asks for a query's columns this way, and waits
// for a reply with no rows.
TEST(Fmtonly, AnswersTheColumnsWithNoRows) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch("SET FMTONLY ON SELECT 1 AS n, N'条码' AS code SET FMTONLY OFF");
    EXPECT_EQ(shape(reply), (Strings{"DONE", "ROWS", "DONE", "DONE"}));
    const ResultSet* rows = first_rows(reply);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->columns.size(), 2u);
    EXPECT_EQ(rows->columns[0].name, "n");
    EXPECT_EQ(rows->columns[0].type.kind, TypeKind::Int);
    EXPECT_EQ(rows->columns[1].type.kind, TypeKind::NVarChar);
    EXPECT_TRUE(rows->rows.empty());
    EXPECT_EQ(cell(session.run_batch("SELECT 1 AS n")), Value{std::int64_t{1}});  // off again
}

// Nothing is assigned, begun or called; both ways of an IF are described.
TEST(Fmtonly, AssignsBeginsAndCallsNothing) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    session.run_batch("SET FMTONLY ON");
    BatchReply reply = session.run_batch(
        "DECLARE @x int = 5 SET @x = 6 BEGIN TRAN IF 1 = 0 SELECT @x AS a SELECT 2 AS b "
        "EXEC dbo.uspProbe 'a', 'b', NULL, @x OUT");
    EXPECT_EQ(errors(reply), std::vector<int>{});
    EXPECT_EQ(shape(reply), (Strings{"DONE", "DONE", "ROWS", "DONE", "ROWS", "DONE", "RETURNSTATUS", "DONEPROC"}));
    EXPECT_TRUE(catalog.calls.empty());
    EXPECT_TRUE(catalog.log.empty());
    EXPECT_EQ(session.context().trancount, 0);
}

// An RPC to a procedure is described too: its outputs come back NULL.
TEST(Fmtonly, RpcCallAnswersNullOutputs) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    session.run_batch("SET FMTONLY ON");
    BatchReply reply = session.run_rpc(RpcCall{"dbo.uspProbe", 0, {text("a"), text("b"), output(TypeKind::NVarChar),
                                                                   output(TypeKind::Int)}});
    EXPECT_EQ(shape(reply), (Strings{"RETURNSTATUS", "RETURNVALUE 2", "RETURNVALUE 3", "DONEPROC"}));
    EXPECT_TRUE(catalog.calls.empty());
    for (const ReturnValue* rv : return_values(reply)) EXPECT_EQ(rv->value, Value{});
}

TEST(Noexec, RpcCallIsNotRun) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    session.run_batch("SET NOEXEC ON");
    BatchReply reply = session.run_rpc(RpcCall{"dbo.uspProbe", 0, {text("a"), text("b"), output(TypeKind::NVarChar),
                                                                   output(TypeKind::Int)}});
    EXPECT_EQ(shape(reply), Strings{"DONEPROC"});
    EXPECT_TRUE(catalog.calls.empty());
    // sp_executesql's statement is compiled and not run, but its SET NOEXEC OFF.
    reply = session.run_rpc(system_call(10, {text("exec dbo.uspProbe 'a', 'b', NULL, NULL SET NOEXEC OFF")}));
    EXPECT_EQ(errors(reply), std::vector<int>{});
    EXPECT_TRUE(catalog.calls.empty());
    EXPECT_FALSE(session.context().options.noexec);
}

// PARSEONLY takes effect where it is parsed: for the rest of its own batch,
// even behind an IF that passes over it. Names are not resolved under
// NOEXEC and PARSEONLY (an unknown procedure is no error); syntax is checked.
TEST(Parseonly, TakesEffectWhereItIsParsed) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch("IF 1 = 0 SET PARSEONLY ON EXEC dbo.uspNoSuch SELECT 1");
    EXPECT_EQ(shape(reply), Strings{"DONE"});
    EXPECT_TRUE(session.context().options.parseonly);
    EXPECT_EQ(errors(session.run_batch("SELECT FROM")), std::vector<int>{156});
    EXPECT_EQ(shape(session.run_batch("SET PARSEONLY OFF SELECT 1")), (Strings{"DONE", "ROWS", "DONE(1)"}));
}

TEST(Noexec, ResolvesNoNamesAndRunsItsOwnOff) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch("SET NOEXEC ON EXEC dbo.uspNoSuch SELECT 1 FROM sys.no_such SET NOEXEC OFF SELECT 2");
    EXPECT_EQ(errors(reply), std::vector<int>{});
    EXPECT_EQ(shape(reply), (Strings{"DONE", "DONE", "ROWS", "DONE(1)"}));
}

TEST(IsolationLevel, IsKeptPerSessionAndReported) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    const std::string read = "SELECT transaction_isolation_level FROM sys.dm_exec_sessions WHERE session_id = @@SPID";
    EXPECT_EQ(cell(session.run_batch(read)), Value{std::int64_t{2}});  // READ COMMITTED
    session.run_batch("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
    EXPECT_EQ(cell(session.run_batch(read)), Value{std::int64_t{4}});
    session.run_batch("SET TRANSACTION ISOLATION LEVEL read uncommitted");
    EXPECT_EQ(cell(session.run_batch(read)), Value{std::int64_t{1}});
    Session other(catalog, info);
    EXPECT_EQ(cell(other.run_batch(read)), Value{std::int64_t{2}});
}

}  // namespace
}  // namespace messim::sql
