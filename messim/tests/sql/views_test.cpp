// The views a SELECT ... FROM reads, through the batch runner: the session
// views a driver reads at connect, and SQL Server's 208 for a name that is
// no view.
#include <gtest/gtest.h>

#include "session_helpers.h"

namespace messim::sql {
namespace {

using namespace recording;

std::vector<Value> column(const BatchReply& reply, std::size_t index = 0) {
    std::vector<Value> out;
    const ResultSet* rows = first_rows(reply);
    if (!rows) {
        ADD_FAILURE() << "no rows: " << (first_message(reply) ? first_message(reply)->text : "");
        return out;
    }
    for (const auto& row : rows->rows) out.push_back(row.at(index));
    return out;
}

TEST(Views, SystemViewsListTheSessionViews) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch(
        "SELECT name FROM sys.system_views WHERE name IN ('dm_exec_sessions', 'dm_pdw_nodes_exec_sessions')");
    EXPECT_EQ(column(reply), std::vector<Value>{Value{std::string("dm_exec_sessions")}});
    EXPECT_EQ(shape(reply), (Strings{"ROWS", "DONE(1)"}));
}

TEST(Views, ExecSessionsIsThisSessionsRow) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    session.run_batch("BEGIN TRAN");
    BatchReply reply = session.run_batch(
        "SELECT s.session_id, s.login_name, open_transaction_count FROM MES.sys.dm_exec_sessions AS s");
    const ResultSet* rows = first_rows(reply);
    ASSERT_TRUE(rows) << first_message(reply)->text;
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0], (std::vector<Value>{std::int64_t{info.spid}, std::string("station"), std::int64_t{1}}));
}

struct Unknown {
    std::string name;
    std::string sql;
    int number;
    std::string text;
};

void PrintTo(const Unknown& c, std::ostream* os) { *os << c.name; }

class UnknownNames : public testing::TestWithParam<Unknown> {};

TEST_P(UnknownNames, AreSqlServersErrorsAndTheBatchGoesOn) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch(GetParam().sql + " SELECT 1");
    const Message* m = first_message(reply);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->number, GetParam().number);
    EXPECT_EQ(m->text, GetParam().text);
    EXPECT_EQ(shape(reply), (Strings{"ERROR " + std::to_string(GetParam().number), "DONE!", "ROWS", "DONE(1)"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnknownNames,
    testing::Values(Unknown{"unknown_view", "SELECT * FROM sys.no_such_view", 208, "Invalid object name 'sys.no_such_view'."},
                    Unknown{"user_table", "SELECT serial FROM units", 208, "Invalid object name 'units'."},
                    Unknown{"other_database", "SELECT name FROM master.sys.system_views", 208,
                            "Invalid object name 'master.sys.system_views'."},
                    Unknown{"unknown_column", "SELECT nope FROM sys.dm_exec_sessions", 207, "Invalid column name 'nope'."},
                    Unknown{"column_without_from", "SELECT nope", 207, "Invalid column name 'nope'."},
                    Unknown{"star_without_from", "SELECT *", 263, "Must specify table to select from."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace messim::sql
