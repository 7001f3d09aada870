// Which requests a session calls quick (run on the thread that serves the
// sockets): only small ones, outside a transaction, that read.
#include <gtest/gtest.h>

#include "session_helpers.h"
#include "sql/quick_requests.h"

namespace messim::sql {
namespace {

using namespace recording;

// uspProbe only reads; every other procedure may wait.
class ReadingCatalog : public RecordingCatalog {
public:
    // Uses the same match as RecordingCatalog::find, an absent schema or dbo and any letter case,
    // so the procedure judged here is the one a call would find.
    bool only_reads(std::string_view schema, std::string_view name) override {
        return (schema.empty() || text::iequals(schema, "dbo")) && text::iequals(name, "uspProbe");
    }
};

TEST(QuickRequests, OnlySmallReadsOutsideATransaction) {
    struct Case {
        const char* name;
        Strings before;  // run first, on the same session
        std::string batch;
        bool quick;
    };
    // Grows by nine characters at a time until it is just past kQuickBatchChars. Each statement in
    // it would be quick alone, so only the size can make the answer false.
    const std::string many_selects = [] {
        std::string s;
        while (s.size() <= kQuickBatchChars) s += "SELECT 1;";
        return s;
    }();
    // SET IMPLICIT_TRANSACTIONS ON is not quick because later statements would then open
    // transactions, and SET ANSI_DEFAULTS ON turns that same option on. The IF case would commit
    // nothing on a fresh session, where @@TRANCOUNT is 0, yet it is not quick: what the batch
    // might do counts, not what it would do this time.
    const std::vector<Case> cases = {
        {"the station's read", {}, fill({"'SN1'", "'装配'"}), true},
        {"a driver's SET options", {}, "SET ANSI_NULLS ON;SET TEXTSIZE 2147483647;SET LOCK_TIMEOUT 200", true},
        {"a select of no view", {}, "SELECT @@VERSION, @@SPID", true},
        {"use", {}, "use [MES]", true},
        {"a batch that doesn't compile: nothing runs", {}, "SELECT (1", true},
        {"another procedure", {}, "exec dbo.uspOther 'a'", false},
        {"a procedure named with its database", {}, "exec MES.dbo.uspProbe 'a', 'b', 1, 2", false},
        {"begin", {}, "BEGIN TRAN", false},
        {"commit", {"BEGIN TRAN"}, "COMMIT", false},
        {"a read inside a transaction", {"BEGIN TRAN"}, fill({"'SN1'", "'装配'"}), false},
        {"implicit transactions set", {}, "SET IMPLICIT_TRANSACTIONS ON", false},
        {"ansi defaults set", {}, "SET ANSI_DEFAULTS ON", false},
        {"a read with implicit transactions on", {"SET IMPLICIT_TRANSACTIONS ON"}, fill({"'SN1'", "'装配'"}), false},
        {"a select from a view", {}, "SELECT name FROM sys.databases", false},
        {"if", {}, "IF @@TRANCOUNT > 0 COMMIT TRANSACTION", false},
        {"refused", {}, "DELETE FROM units", false},
        {"a large batch", {}, many_selects, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new catalog and session for each case, so a transaction or option left by one `before`
        // cannot change the next answer. The catalog is declared first so that it outlives the
        // session using it.
        ReadingCatalog catalog;
        Session session(catalog, info);
        for (const std::string& b : c.before) session.run_batch(b);
        EXPECT_EQ(session.is_quick(c.batch), c.quick);
    }
}

TEST(QuickRequests, OnlyCallsOfReadingProceduresWithFewParameters) {
    // Two inputs and two outputs, in the order of uspProbe's parameters.
    const std::vector<RpcParameter> four = {text("SN1"), text("装配"), output(TypeKind::NVarChar), output(TypeKind::Int)};
    struct Case {
        const char* name;
        std::vector<RpcCall> calls;
        bool quick;
    };
    // The refused sizes are one past their limits, kQuickCalls + 1, kQuickParameters + 1 and
    // kQuickBatchChars + 1, and otherwise call the reading procedure, so that nothing else
    // explains the false. sp_executesql is refused by number and by name, even for a plain SELECT
    // 1. An empty list of calls is not quick either.
    const std::vector<Case> cases = {
        {"a reading procedure", {RpcCall{"dbo.uspProbe", 0, four}}, true},
        {"bracketed, no schema", {RpcCall{"[uspProbe]", 0, four}}, true},
        {"two calls", {RpcCall{"uspProbe", 0, four}, RpcCall{"uspProbe", 0, four}}, true},
        {"another procedure", {RpcCall{"uspOther", 0, four}}, false},
        {"sp_executesql by number", {system_call(10, {text("SELECT 1")})}, false},
        {"sp_executesql by name", {RpcCall{"sp_executesql", 0, {text("SELECT 1")}}}, false},
        {"sp_prepexec", {system_call(13, {output(TypeKind::Int), text(""), text("SELECT 1")})}, false},
        {"too many calls", std::vector<RpcCall>(kQuickCalls + 1, RpcCall{"uspProbe", 0, four}), false},
        {"too many parameters", {RpcCall{"uspProbe", 0, std::vector<RpcParameter>(kQuickParameters + 1, text("x"))}},
         false},
        {"a long value", {RpcCall{"uspProbe", 0, {text(std::string(kQuickBatchChars + 1, 'x'))}}}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingCatalog catalog;
        Session session(catalog, info);
        EXPECT_EQ(session.is_quick(c.calls), c.quick);
    }
    // The very call that is quick in the table stops being so once the session has a transaction
    // open.
    ReadingCatalog catalog;
    Session session(catalog, info);
    session.run_batch("BEGIN TRAN");
    EXPECT_FALSE(session.is_quick({RpcCall{"uspProbe", 0, four}}));
}

}  // namespace
}  // namespace messim::sql
