// A connection's requests over the SQL subset: transactions as SQL Server
// counts them, and the queries drivers make at connect.
#include <gtest/gtest.h>

#include "session_helpers.h"

namespace messim::sql {
namespace {

using namespace recording;

// Each row runs its batches in order on a session of its own and pools their errors. The count is
// then read twice, from the session's context and through SELECT @@TRANCOUNT, so the two can't
// drift apart.
TEST(Transactions, NestAndEndAsSqlServerCountsThem) {
    struct Case {
        const char* name;
        Strings batches;
        int trancount;
        Strings log;  // what reached the data
        std::vector<int> errors;
    };
    // The inner levels exist only in the count: a second BEGIN takes it from 1 to 2 and logs
    // nothing. ROLLBACK to the inner name b fails with 6401 and leaves 2, while ROLLBACK to the
    // outer name a goes from 2 straight to 0 and logs one rollback.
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
        // Declared before the session because the session still logs a rollback to it when it is
        // destroyed with a transaction open.
        RecordingCatalog catalog;
        Session session(catalog, info);
        std::vector<int> seen;
        for (const std::string& batch : c.batches) {
            for (int e : errors(session.run_batch(batch))) seen.push_back(e);
        }
        EXPECT_EQ(session.context().trancount, c.trancount);
        EXPECT_EQ(catalog.log, c.log);
        EXPECT_EQ(seen, c.errors);
        // This query names no table, so it must not open a transaction even in the rows that turn
        // implicit transactions on. If it did, the ANSI_DEFAULTS row would read 1 after its COMMIT
        // instead of 0.
        EXPECT_EQ(std::get<std::int64_t>(cell(session.run_batch("SELECT @@TRANCOUNT"))), c.trancount);
    }
}

// The descriptor is how the client knows which transaction an event speaks of: the commit must
// carry the one its begin announced, and a later transaction must carry another.
TEST(Transactions, TheClientHearsOfBeginAndEndUnderOneDescriptor) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply begin = session.run_batch("BEGIN TRAN");
    EXPECT_EQ(shape(begin), (Strings{"BEGIN", "DONE"}));
    // The count goes from 1 to 2 and back to 1, so the client gets two plain DONEs and the
    // descriptor from the first BEGIN stays in force.
    BatchReply inner = session.run_batch("BEGIN TRAN; COMMIT");
    EXPECT_EQ(shape(inner), (Strings{"DONE", "DONE"}));  // nothing begins or ends at the inner level
    // With true in the request, the commit is followed at once by a new transaction, so one
    // request yields both a COMMIT and a BEGIN event.
    BatchReply end = session.run_transaction_request({TransactionRequest::Kind::Commit, true});
    EXPECT_EQ(shape(end), (Strings{"COMMIT", "BEGIN", "DONE"}));
    // std::get throws if the event at this index is of another type. In the commit's reply, index
    // 0 is the COMMIT and index 1 the BEGIN after it.
    auto descriptor = [](const BatchReply& r, std::size_t i) { return std::get<TransactionChange>(r.events[i]).descriptor; };
    EXPECT_EQ(descriptor(begin, 0), descriptor(end, 0));
    EXPECT_NE(descriptor(end, 1), descriptor(end, 0));
    EXPECT_EQ(catalog.log, (Strings{"begin", "commit", "begin"}));
}

TEST(Transactions, AnOpenTransactionIsRolledBackWhenTheSessionEnds) {
    RecordingCatalog catalog;
    {
        // The inner scope destroys the session while the catalog lives on, so the log can be read
        // after the rollback.
        Session session(catalog, info);
        session.run_transaction_request({TransactionRequest::Kind::Begin, false});
        // This only raises the count to 2. The end of the session undoes both levels with a single
        // rollback.
        session.run_batch("BEGIN TRAN");
    }
    EXPECT_EQ(catalog.log, (Strings{"begin", "rollback"}));
}

// The values come back as one row, and the checks below find them by position in the select list.
// A new item belongs at the end, or each index after it has to move.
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
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // string is free to name messim.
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
    // A CAST to varchar without a length gives varchar(30).
    EXPECT_EQ(rows->columns[10].type.length, 30);
    EXPECT_EQ(rows->columns[11].type.length, kMaxLength);
    EXPECT_EQ(rows->columns[12].type.kind, TypeKind::Decimal);
    // The scale comes from the literal as written: 1.50 has two digits after the point, and the
    // value is held as the text "1.50" so the trailing zero survives.
    EXPECT_EQ(rows->columns[12].type.scale, 2);
    EXPECT_EQ(std::get<std::string>(row[12]), "1.50");
    EXPECT_EQ(rows->columns[13].type.kind, TypeKind::VarBinary);
    // Binary values are held as raw bytes in a string: 0x41 and 0x42 are A and B.
    EXPECT_EQ(std::get<std::string>(row[13]), "AB");

    EXPECT_EQ(errors(session.run_batch("SELECT @@NOSUCH")), std::vector<int>{137});
    EXPECT_EQ(errors(session.run_batch("SELECT NOSUCH()")), std::vector<int>{195});
}

TEST(ConnectQueries, DatatypeInfoAnswersAsBatchAndAsRpc) {
    // ODBC drivers learn the longest varchar, nvarchar and varbinary from it.
    RecordingCatalog catalog;
    Session session(catalog, info);
    // The first argument picks the type: 12 is varchar, -9 nvarchar and -3 varbinary. The
    // procedure has to answer with and without the _100 suffix, and under the bracketed sys
    // schema.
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
        // The precision of nvarchar is in two-byte units, so the 8000 bytes of the other two types
        // become 4000.
        EXPECT_EQ(std::get<std::int64_t>(rows->rows[0][2]), type == "nvarchar" ? 4000 : 8000);
    }
    // Without a type argument the procedure lists the types it knows, each row as wide as the
    // column list.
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
        session.run_batch("SET FMTONLY OFF SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
        session.run_batch(fill({"'a'", "'b'"}));  // opens a transaction implicitly
        // A prepared statement is session state too. Its handle must work no more after the reset,
        // whether or not the transaction is kept.
        BatchReply prepared = session.run_rpc(
            system_call(11, {output(TypeKind::Int, "@handle"), text(""), text("SELECT 1"), integer(1)}));
        std::int64_t handle = std::get<std::int64_t>(return_values(prepared)[0]->value);
        // Saved before the reset, to compare with what the session holds or reports afterwards.
        std::uint64_t descriptor = session.context().descriptor;
        ASSERT_EQ(session.context().trancount, 1);

        // The reset returns the events the client has to be told of.
        std::vector<Event> told = session.reset(keep);

        EXPECT_FALSE(session.context().options.implicit_transactions);
        EXPECT_EQ(session.context().options.isolation_level, 4);  // kept, as SQL Server keeps it
        EXPECT_TRUE(session.context().prepared.empty());
        EXPECT_EQ(errors(session.run_rpc(system_call(12, {integer(handle)}))), std::vector<int>{8179});
        EXPECT_EQ(session.context().info.database, "MES");
        if (keep) {
            // A kept transaction goes on under the same descriptor, so there is nothing to tell.
            EXPECT_TRUE(told.empty());
            EXPECT_EQ(session.context().trancount, 1);
            EXPECT_EQ(session.context().descriptor, descriptor);
            EXPECT_EQ(catalog.log, (Strings{"begin"}));
        } else {
            ASSERT_EQ(told.size(), 1u);
            const auto& change = std::get<TransactionChange>(told[0]);
            EXPECT_EQ(change.kind, TransactionChange::Kind::Rollback);
            // The rollback names the transaction that was open before the reset, so the client can
            // match it.
            EXPECT_EQ(change.descriptor, descriptor);
            EXPECT_EQ(session.context().trancount, 0);
            EXPECT_EQ(catalog.log, (Strings{"begin", "rollback"}));
        }
        // Implicit transactions are off again: a call commits on its own.
        session.run_batch(keep ? "COMMIT" : "SELECT 1");
        session.run_batch(fill({"'a'", "'b'"}));
        // The COMMIT above brought a kept transaction from 1 to 0. Were implicit transactions
        // still on, the call would have opened another and this would be 1.
        EXPECT_EQ(session.context().trancount, 0);
        EXPECT_EQ(std::get<std::int64_t>(cell(session.run_batch("SELECT @@TRANCOUNT"))), 0);
    }
}

// A reset must not start the descriptors over, or the next user's first transaction could be taken
// for the one just rolled back.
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
