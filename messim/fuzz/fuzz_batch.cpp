// libFuzzer target for the batch tokenizer, parser and runner. The runner
// goes through a catalog that offers one procedure of every parameter kind,
// so that binding and conversions are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/ast.h"
#include "sql/batch.h"
#include "sql/system_procedures.h"
#include "sql/token.h"
#include "text/compare.h"

namespace {

class FuzzCatalog : public messim::sql::Catalog {
public:
    std::optional<messim::sql::Procedure> find(std::string_view, std::string_view name) override {
        if (!messim::text::iequals(name, "p")) return std::nullopt;
        messim::sql::Procedure p;
        p.name = "p";
        p.parameters = {{"@a", {messim::TypeKind::VarChar, 10}, false},
                        {"@b", {messim::TypeKind::NVarChar, 10}, true},
                        {"@c", {messim::TypeKind::Int, 0}, true}};
        p.result_parameter = 2;
        return p;
    }
    bool has_database(std::string_view name) override { return messim::text::iequals(name, "MES"); }
    std::vector<messim::sql::Procedure> procedures() override { return {*find("", "p")}; }
    messim::sql::CallOutcome call(const messim::sql::Procedure&, std::vector<messim::Value> args,
                                  const messim::SessionInfo&) override {
        messim::sql::CallOutcome out;
        out.values = std::move(args);
        out.values[1] = std::string("\"好\"");
        out.values[2] = std::int64_t{3};
        return out;
    }
    void begin_transaction() override {}
    void commit_transaction() override {}
    void rollback_transaction() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view sql(reinterpret_cast<const char*>(data), size);
    messim::sql::tokenize(sql);
    messim::sql::parse(sql);
    FuzzCatalog catalog;
    // The same text as a batch, and as sp_executesql's statement with its
    // first line as the parameter declarations; one session for both, so
    // that transaction statements carry over.
    messim::sql::SessionContext context;
    std::size_t line_end = sql.find('\n');
    std::string_view declarations = sql.substr(0, line_end == std::string_view::npos ? 0 : line_end);
    messim::RpcCall call;
    call.procedure_id = 10;
    auto text = [](std::string_view t) {
        messim::RpcParameter p;
        p.type = {messim::TypeKind::NVarChar, 4000};
        p.value.kind = messim::TypedValue::Kind::Text;
        p.value.text = std::string(t);
        return p;
    };
    call.parameters = {text(sql.substr(declarations.size())), text(declarations), text("1"), text("x")};
    call.parameters[2].output = true;
    for (const messim::BatchReply& reply : {messim::sql::run_batch(sql, catalog, context),
                                             messim::sql::run_rpc(call, catalog, context)}) {
        // Every reply ends in a Done or a Disconnect.
        if (reply.events.empty()) __builtin_trap();
        if (!std::holds_alternative<messim::Done>(reply.events.back()) &&
            !std::holds_alternative<messim::Disconnect>(reply.events.back())) {
            __builtin_trap();
        }
    }
    if (context.trancount < 0) __builtin_trap();
    return 0;
}
