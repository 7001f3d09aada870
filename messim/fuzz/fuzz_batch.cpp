// libFuzzer target for the batch tokenizer, parser and runner. The runner
// goes through a catalog that offers one procedure of every parameter kind,
// so that binding and conversions are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/ast.h"
#include "sql/batch.h"
#include "sql/token.h"

namespace {

class FuzzCatalog : public messim::sql::Catalog {
public:
    std::optional<messim::sql::Procedure> find(std::string_view, std::string_view name) override {
        if (!messim::sql::iequals(name, "p")) return std::nullopt;
        messim::sql::Procedure p;
        p.name = "p";
        p.parameters = {{"@a", {messim::TypeKind::VarChar, 10}, false},
                        {"@b", {messim::TypeKind::NVarChar, 10}, true},
                        {"@c", {messim::TypeKind::Int, 0}, true}};
        p.result_parameter = 2;
        return p;
    }
    bool has_database(std::string_view name) override { return messim::sql::iequals(name, "MES"); }
    messim::sql::CallOutcome call(const messim::sql::Procedure&, std::vector<messim::Value> args,
                                  const messim::SessionInfo&) override {
        messim::sql::CallOutcome out;
        out.values = std::move(args);
        out.values[1] = std::string("\"好\"");
        out.values[2] = std::int64_t{3};
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view sql(reinterpret_cast<const char*>(data), size);
    messim::sql::tokenize(sql);
    messim::sql::parse(sql);
    FuzzCatalog catalog;
    messim::BatchReply reply = messim::sql::run_batch(sql, catalog, messim::SessionInfo{});
    // Every reply ends in a Done or a Disconnect.
    if (reply.events.empty()) __builtin_trap();
    if (!std::holds_alternative<messim::Done>(reply.events.back()) &&
        !std::holds_alternative<messim::Disconnect>(reply.events.back())) {
        __builtin_trap();
    }
    return 0;
}
