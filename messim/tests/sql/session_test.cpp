// A connection's requests over the SQL subset: transactions as SQL Server
// counts them, remote procedure calls with typed parameters, prepared
// statements by handle, and the queries drivers make at connect.
#include <gtest/gtest.h>

#include "recording_catalog.h"
#include "sql/session.h"

namespace messim::sql {
namespace {

using namespace recording;
using Strings = std::vector<std::string>;

SessionInfo info{"127.0.0.1:1", "station", "MES", 57, "MESSIM"};

RpcParameter text(std::string value, std::string name = "") {
    RpcParameter p;
    p.name = std::move(name);
    p.type = {TypeKind::NVarChar, 4000};
    p.value.kind = TypedValue::Kind::Text;
    p.value.national = true;
    p.value.text = std::move(value);
    return p;
}

RpcParameter integer(std::int64_t value, std::string name = "", bool output = false) {
    RpcParameter p;
    p.name = std::move(name);
    p.type = {TypeKind::Int};
    p.value.kind = TypedValue::Kind::Int;
    p.value.integer = value;
    p.output = output;
    return p;
}

RpcParameter output(TypeKind kind, std::string name = "") {
    RpcParameter p;
    p.name = std::move(name);
    p.type = {kind, kind == TypeKind::Int ? 0 : 4000};
    p.output = true;
    return p;
}

RpcCall system_call(std::uint16_t id, std::vector<RpcParameter> parameters) {
    return RpcCall{"", id, std::move(parameters)};
}

std::vector<int> errors(const BatchReply& reply) {
    std::vector<int> out;
    for (const Event& e : reply.events) {
        if (const auto* m = std::get_if<Message>(&e); m && m->is_error) out.push_back(m->number);
    }
    return out;
}

std::vector<const ReturnValue*> return_values(const BatchReply& reply) {
    std::vector<const ReturnValue*> out;
    for (const Event& e : reply.events) {
        if (const auto* rv = std::get_if<ReturnValue>(&e)) out.push_back(rv);
    }
    return out;
}

Value cell(const BatchReply& reply, std::size_t column = 0) {
    const ResultSet* rows = first_rows(reply);
    if (!rows || rows->rows.empty()) {
        ADD_FAILURE() << "no row";
        return {};
    }
    return rows->rows[0].at(column);
}

TEST(Transactions, NestAndEndAsSqlServerCountsThem) {
    struct Case {
        const char* name;
        Strings batches;
        int trancount;
        Strings log;  // what reached the data
        std::vector<int> errors;
    };
    const std::vector<Case> cases = {
        {"begin commit", {"BEGIN TRAN", "COMMIT"}, 0, {"begin", "commit"}, {}},
        {"nested: only the outer commit commits",
         {"BEGIN TRANSACTION", "BEGIN TRAN t2", "COMMIT TRAN"},
         1,
         {"begin"},
         {}},
        {"rollback undoes every level", {"BEGIN TRAN", "BEGIN TRAN", "ROLLBACK"}, 0, {"begin", "rollback"}, {}},
        {"commit without begin", {"COMMIT TRANSACTION"}, 0, {}, {3902}},
        {"rollback without begin", {"ROLLBACK WORK"}, 0, {}, {3903}},
        {"rollback to an inner name", {"BEGIN TRAN a", "BEGIN TRAN b", "ROLLBACK TRAN b"}, 2, {"begin"}, {6401}},
        {"rollback by the outer name", {"BEGIN TRAN a", "BEGIN TRAN b", "ROLLBACK TRAN a"}, 0, {"begin", "rollback"}, {}},
        {"as sqlalchemy begins", {"IF @@TRANCOUNT = 0 BEGIN TRANSACTION", "IF @@TRANCOUNT = 0 BEGIN TRANSACTION"},
         1, {"begin"}, {}},
        {"as ctds commits", {"IF @@TRANCOUNT > 0 COMMIT TRANSACTION"}, 0, {}, {}},
        {"implicit: a call opens one", {"SET IMPLICIT_TRANSACTIONS ON", "exec uspProbe 'a', 'b', 1, 2"},
         1, {"begin"}, {}},
        {"ansi defaults: the same", {"SET ANSI_DEFAULTS ON", "exec uspProbe 'a', 'b', 1, 2", "COMMIT"}, 0,
         {"begin", "commit"}, {}},
        {"implicit: a select of no table opens none", {"SET IMPLICIT_TRANSACTIONS ON", "SELECT 1"}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCatalog catalog;
        Session session(catalog, info);
        std::vector<int> seen;
        for (const std::string& batch : c.batches) {
            for (int e : errors(session.run_batch(batch))) seen.push_back(e);
        }
        EXPECT_EQ(session.context().trancount, c.trancount);
        EXPECT_EQ(catalog.log, c.log);
        EXPECT_EQ(seen, c.errors);
        EXPECT_EQ(std::get<std::int64_t>(cell(session.run_batch("SELECT @@TRANCOUNT"))), c.trancount);
    }
}

TEST(Transactions, TheClientHearsOfBeginAndEndUnderOneDescriptor) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply begin = session.run_batch("BEGIN TRAN");
    EXPECT_EQ(shape(begin), (Strings{"BEGIN", "DONE"}));
    BatchReply inner = session.run_batch("BEGIN TRAN; COMMIT");
    EXPECT_EQ(shape(inner), (Strings{"DONE", "DONE"}));  // nothing begins or ends at the inner level
    BatchReply end = session.run_transaction_request({TransactionRequest::Kind::Commit, true});
    EXPECT_EQ(shape(end), (Strings{"COMMIT", "BEGIN", "DONE"}));
    auto descriptor = [](const BatchReply& r, std::size_t i) { return std::get<TransactionChange>(r.events[i]).descriptor; };
    EXPECT_EQ(descriptor(begin, 0), descriptor(end, 0));
    EXPECT_NE(descriptor(end, 1), descriptor(end, 0));
    EXPECT_EQ(catalog.log, (Strings{"begin", "commit", "begin"}));
}

TEST(Transactions, AnOpenTransactionIsRolledBackWhenTheSessionEnds) {
    RecordingCatalog catalog;
    {
        Session session(catalog, info);
        session.run_transaction_request({TransactionRequest::Kind::Begin, false});
        session.run_batch("BEGIN TRAN");
    }
    EXPECT_EQ(catalog.log, (Strings{"begin", "rollback"}));
}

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
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][1]), "42");
    EXPECT_EQ(shape(reply),
              (Strings{"DONEINPROC", "RETURNSTATUS", "DONEPROC", "RETURNSTATUS", "RETURNVALUE 4", "RETURNVALUE 5", "DONEPROC"}));
    auto rv = return_values(reply);
    EXPECT_EQ(rv[0]->name, "@Out");
    EXPECT_EQ(std::get<std::string>(rv[0]->value), "\"好\"");
    EXPECT_EQ(std::get<std::int64_t>(rv[1]->value), 7);
}

TEST(Rpc, ExecuteSqlErrors) {
    struct Case {
        const char* name;
        std::vector<RpcParameter> parameters;
        int error;
    };
    const std::vector<Case> cases = {
        {"parameter not supplied", {text("SELECT @P1"), text("@P1 int")}, 8178},
        {"bad declarations", {text("SELECT 1"), text("@P1 int int")}, 102},
        {"unknown type", {text("SELECT 1"), text("@P1 datetime")}, 2715},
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
        ASSERT_TRUE(std::holds_alternative<Done>(reply.events.back()));
        EXPECT_EQ(std::get<Done>(reply.events.back()).kind, Done::Kind::Proc);
        // The session goes on.
        EXPECT_EQ(std::get<std::int64_t>(cell(session.run_batch("SELECT 1"))), 1);
    }
}

TEST(Rpc, PreparedStatementsLiveByHandleUntilUnprepared) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply prepared = session.run_rpc(
        system_call(11, {output(TypeKind::Int, "@handle"), text("@P1 int, @P2 nvarchar(10)"), text("SELECT @P2, @P1"),
                         integer(1)}));
    ASSERT_EQ(return_values(prepared).size(), 1u);
    std::int64_t handle = std::get<std::int64_t>(return_values(prepared)[0]->value);

    for (int n : {5, 6}) {
        BatchReply run = session.run_rpc(system_call(12, {integer(handle), integer(n), text("第" + std::to_string(n))}));
        EXPECT_EQ(errors(run), std::vector<int>{});
        EXPECT_EQ(std::get<std::string>(cell(run, 0)), "第" + std::to_string(n));
        EXPECT_EQ(std::get<std::int64_t>(cell(run, 1)), n);
    }
    // sp_prepexec prepares and runs at once; its handle comes back first.
    BatchReply both = session.run_rpc(
        system_call(13, {output(TypeKind::Int), text("@a int"), text("SELECT @a"), integer(9)}));
    EXPECT_EQ(shape(both), (Strings{"ROWS", "DONEINPROC(1)", "RETURNSTATUS", "RETURNVALUE 0", "DONEPROC"}));
    EXPECT_NE(std::get<std::int64_t>(return_values(both)[0]->value), handle);

    EXPECT_EQ(errors(session.run_rpc(system_call(15, {integer(handle)}))), std::vector<int>{});
    EXPECT_EQ(errors(session.run_rpc(system_call(12, {integer(handle), integer(1), text("x")}))),
              std::vector<int>{8179});
    EXPECT_EQ(errors(session.run_rpc(system_call(15, {integer(handle)}))), std::vector<int>{8179});
    // Handles belong to their session.
    Session other(catalog, info);
    std::int64_t kept = std::get<std::int64_t>(return_values(both)[0]->value);
    EXPECT_EQ(errors(other.run_rpc(system_call(12, {integer(kept), integer(1)}))), std::vector<int>{8179});
}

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

TEST(Rpc, SystemProceduresByNameAreTheNumberedOnes) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    RpcCall named{"sp_prepare", 0, {output(TypeKind::Int), text(""), text("SELECT 3"), integer(1)}};
    BatchReply reply = session.run_rpc(named);
    ASSERT_EQ(return_values(reply).size(), 1u);
    std::int64_t handle = std::get<std::int64_t>(return_values(reply)[0]->value);
    RpcCall run{"[sys].[sp_execute]", 0, {integer(handle)}};
    EXPECT_EQ(std::get<std::int64_t>(cell(session.run_rpc(run))), 3);
}

TEST(Rpc, AProcedureByNameAnswersItsOutputsAfterItsReturnStatus) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    // As FreeTDS's ODBC driver sends {call ...}: unnamed, in order.
    RpcCall call{"dbo.uspProbe", 0, {text("SN1"), text("站1"), output(TypeKind::NVarChar), output(TypeKind::Int)}};
    BatchReply reply = session.run_rpc(call);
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
    EXPECT_EQ(shape(reply), (Strings{"DONEINPROC", "RETURNSTATUS", "DONEPROC"}));
    EXPECT_EQ(std::get<std::string>(catalog.calls.back()[0]), "a");

    EXPECT_EQ(errors(session.run_rpc(RpcCall{"dbo.uspNoSuch", 0, {}})), std::vector<int>{2812});
    BatchReply cursor = session.run_rpc(system_call(2, {}));  // sp_cursoropen: no server cursors here
    EXPECT_EQ(first_message(cursor)->text, "Could not find stored procedure 'sp_cursoropen'.");
    EXPECT_EQ(errors(session.run_rpc(RpcCall{"uspProbe", 0, {text("a", "@Nope")}})), std::vector<int>{8145});
    EXPECT_EQ(errors(session.run_rpc(RpcCall{"uspProbe", 0, {text("a")}})), std::vector<int>{201});
    EXPECT_EQ(errors(session.run_rpc(RpcCall{"uspProbe", 0, {text("a"), output(TypeKind::Int)}})), std::vector<int>{8162});
}

TEST(ConnectQueries, AreAnswered) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch(
        "SELECT @@VERSION, @@SPID, @@MAX_PRECISION, @@LANGUAGE, SCHEMA_NAME(), DB_NAME(), SUSER_SNAME(), "
        "SERVERPROPERTY('ProductVersion'), SERVERPROPERTY('EngineEdition'), SERVERPROPERTY('Edition'), "
        "CAST(SERVERPROPERTY('ProductVersion') AS varchar), CAST('test max support' AS NVARCHAR(max)), 1.50, 0x4142");
    ASSERT_EQ(errors(reply), std::vector<int>{});
    const ResultSet* rows = first_rows(reply);
    ASSERT_TRUE(rows);
    const auto& row = rows->rows[0];
    const std::string version = std::get<std::string>(row[0]);
    EXPECT_EQ(version.rfind("Microsoft SQL Server 2019 (RTM) - 15.0.2000.5", 0), 0u) << version;  // as drivers parse it
    EXPECT_NE(version.find("messim"), std::string::npos);
    EXPECT_EQ(std::get<std::int64_t>(row[1]), 57);
    EXPECT_EQ(std::get<std::int64_t>(row[2]), 38);
    EXPECT_EQ(std::get<std::string>(row[3]), "us_english");
    EXPECT_EQ(std::get<std::string>(row[4]), "dbo");
    EXPECT_EQ(std::get<std::string>(row[5]), "MES");
    EXPECT_EQ(std::get<std::string>(row[6]), "station");
    EXPECT_EQ(std::get<std::string>(row[7]), "15.0.2000.5");
    EXPECT_EQ(std::get<std::int64_t>(row[8]), 3);
    EXPECT_EQ(std::get<std::string>(row[9]), "Developer Edition (64-bit)");
    EXPECT_EQ(rows->columns[10].type.kind, TypeKind::VarChar);
    EXPECT_EQ(rows->columns[10].type.length, 30);
    EXPECT_EQ(rows->columns[11].type.length, kMaxLength);
    EXPECT_EQ(rows->columns[12].type.kind, TypeKind::Decimal);
    EXPECT_EQ(rows->columns[12].type.scale, 2);
    EXPECT_EQ(std::get<std::string>(row[12]), "1.50");
    EXPECT_EQ(rows->columns[13].type.kind, TypeKind::VarBinary);
    EXPECT_EQ(std::get<std::string>(row[13]), "AB");

    EXPECT_EQ(errors(session.run_batch("SELECT @@NOSUCH")), std::vector<int>{137});
    EXPECT_EQ(errors(session.run_batch("SELECT NOSUCH()")), std::vector<int>{195});
}

TEST(ConnectQueries, DatatypeInfoAnswersAsBatchAndAsRpc) {
    // ODBC drivers learn the longest varchar, nvarchar and varbinary from it.
    RecordingCatalog catalog;
    Session session(catalog, info);
    const std::vector<std::pair<BatchReply, std::string>> cases = {
        {session.run_batch("sp_datatype_info_100 12,3"), "varchar"},
        {session.run_batch("sp_datatype_info -9,3"), "nvarchar"},
        {session.run_rpc(RpcCall{"[sys].sp_datatype_info_100", 0, {integer(-3), integer(3, "@ODBCVer")}}), "varbinary"},
    };
    for (const auto& [reply, type] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(errors(reply), std::vector<int>{});
        const ResultSet* rows = first_rows(reply);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->columns.at(2).name, "PRECISION");
        ASSERT_EQ(rows->rows.size(), 1u);
        EXPECT_EQ(std::get<std::string>(rows->rows[0][0]), type);
        EXPECT_EQ(std::get<std::int64_t>(rows->rows[0][2]), type == "nvarchar" ? 4000 : 8000);
    }
    BatchReply every = session.run_batch("exec sp_datatype_info");
    const ResultSet* all = first_rows(every);
    ASSERT_TRUE(all);
    EXPECT_GT(all->rows.size(), 8u);
    EXPECT_EQ(all->rows[0].size(), all->columns.size());
}

// A pooled connection handed to its next user: the session as its login
// left it, with its transaction rolled back (RESETCONNECTION) or kept
// (RESETCONNECTIONSKIPTRAN).
TEST(Reset, TheSessionIsAsItsLoginLeftIt) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keeping the transaction" : "rolling it back");
        RecordingCatalog catalog;
        Session session(catalog, info);
        session.run_batch("SET IMPLICIT_TRANSACTIONS ON");
        session.run_batch(fill({"'a'", "'b'"}));  // opens a transaction implicitly
        BatchReply prepared = session.run_rpc(
            system_call(11, {output(TypeKind::Int, "@handle"), text(""), text("SELECT 1"), integer(1)}));
        std::int64_t handle = std::get<std::int64_t>(return_values(prepared)[0]->value);
        std::uint64_t descriptor = session.context().descriptor;
        ASSERT_EQ(session.context().trancount, 1);

        std::vector<Event> told = session.reset(keep);

        EXPECT_FALSE(session.context().implicit_transactions);
        EXPECT_TRUE(session.context().prepared.empty());
        EXPECT_EQ(errors(session.run_rpc(system_call(12, {integer(handle)}))), std::vector<int>{8179});
        EXPECT_EQ(session.context().info.database, "MES");
        if (keep) {
            EXPECT_TRUE(told.empty());
            EXPECT_EQ(session.context().trancount, 1);
            EXPECT_EQ(session.context().descriptor, descriptor);
            EXPECT_EQ(catalog.log, (Strings{"begin"}));
        } else {
            ASSERT_EQ(told.size(), 1u);
            const auto& change = std::get<TransactionChange>(told[0]);
            EXPECT_EQ(change.kind, TransactionChange::Kind::Rollback);
            EXPECT_EQ(change.descriptor, descriptor);
            EXPECT_EQ(session.context().trancount, 0);
            EXPECT_EQ(catalog.log, (Strings{"begin", "rollback"}));
        }
        // Implicit transactions are off again: a call commits on its own.
        session.run_batch(keep ? "COMMIT" : "SELECT 1");
        session.run_batch(fill({"'a'", "'b'"}));
        EXPECT_EQ(session.context().trancount, 0);
        EXPECT_EQ(std::get<std::int64_t>(cell(session.run_batch("SELECT @@TRANCOUNT"))), 0);
    }
}

TEST(Reset, ANewTransactionAfterItGetsANewDescriptor) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply first = session.run_batch("BEGIN TRAN");
    std::uint64_t before = std::get<TransactionChange>(first.events[0]).descriptor;
    session.reset(false);
    BatchReply second = session.run_batch("BEGIN TRAN");
    EXPECT_NE(std::get<TransactionChange>(second.events[0]).descriptor, before);
}

}  // namespace
}  // namespace messim::sql
