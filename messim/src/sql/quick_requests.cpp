#include "sql/quick_requests.h"

#include "sql/ast.h"
#include "sql/parse_cache.h"
#include "text/compare.h"

namespace messim::sql {

namespace {

bool outside_transactions(const SessionContext& context) {
    // With IMPLICIT_TRANSACTIONS ON a read opens a transaction, whose
    // writer may have to wait.
    return context.trancount == 0 && !context.options.implicit_transactions;
}

// [schema.]procedure, the catalog's word on whether it only reads.
bool reads_only(const std::vector<std::string>& parts, Catalog& catalog) {
    if (parts.empty() || parts.size() > 2 || parts.back().empty()) return false;
    return catalog.only_reads(parts.size() == 2 ? std::string_view(parts[0]) : std::string_view(), parts.back());
}

struct QuickStatement {
    Catalog& catalog;
    bool operator()(const SetOption& s) const {
        for (const std::string& option : s.options) {
            if (text::iequals(option, "IMPLICIT_TRANSACTIONS") || text::iequals(option, "ANSI_DEFAULTS")) return false;
        }
        return true;
    }
    bool operator()(const SetVariable&) const { return true; }
    bool operator()(const Declare&) const { return true; }
    bool operator()(const Select& s) const { return !s.from && s.joins.empty(); }
    bool operator()(const Exec& e) const { return reads_only(e.name_parts, catalog); }
    // USE only looks the name up among the databases offered.
    bool operator()(const Use&) const { return true; }
    // Transactions, IF and what is refused go the long way.
    template <typename Other>
    bool operator()(const Other&) const {
        return false;
    }
};

}  // namespace

bool is_quick(std::string_view sql_utf8, Catalog& catalog, const SessionContext& context) {
    if (sql_utf8.size() > kQuickBatchChars || !outside_transactions(context)) return false;
    std::shared_ptr<const ParseResult> parsed = parse_cached(sql_utf8);
    if (parsed->error) return true;  // nothing of it runs
    for (const Statement& statement : parsed->batch.statements) {
        if (!std::visit(QuickStatement{catalog}, statement)) return false;
    }
    return true;
}

bool is_quick(const std::vector<RpcCall>& calls, Catalog& catalog, const SessionContext& context) {
    if (calls.empty() || calls.size() > kQuickCalls || !outside_transactions(context)) return false;
    std::size_t parameters = 0;
    for (const RpcCall& call : calls) {
        parameters += call.parameters.size();
        // The system procedures (sp_executesql, the sp_prepare family) go
        // the long way; so does a procedure named with its database.
        if (call.procedure_id != 0 || parameters > kQuickParameters) return false;
        for (const RpcParameter& p : call.parameters) {
            if (p.value.text.size() > kQuickBatchChars) return false;
        }
        if (!reads_only(parse_name(call.procedure), catalog)) return false;
    }
    return true;
}

}  // namespace messim::sql
