// The database side of messim as the TDS side sees it: logins, the offered
// databases, and batches run over the MES procedures, with the faults that
// are set in the database applied at each call.
#pragma once

#include <string>
#include <vector>

#include "backend.h"
#include "mes/store.h"
#include "sql/procedure.h"

namespace messim::mes {

// The two procedures' signatures.
sql::Procedure get_unit_info_procedure();
sql::Procedure save_result_procedure();

class MesBackend final : public Backend {
public:
    // `databases`: the names a login may ask for; `store` must outlive this.
    MesBackend(Store& store, std::vector<std::string> databases);

    bool verify_login(std::string_view user, std::string_view password) override;
    bool recognise_login(std::string_view user, std::string_view password) override;
    bool has_database(std::string_view name) override;
    BatchReply run_batch(std::string_view sql_utf8, const SessionInfo& session) override;

private:
    // One batch's catalog: the faults are read once, at its first EXEC.
    class OneBatch;
    std::optional<sql::Procedure> find(std::string_view schema, std::string_view name,
                                       const std::vector<Fault>& faults);
    sql::CallOutcome call(const sql::Procedure& procedure, std::vector<Value> arguments,
                          const std::vector<Fault>& faults);

    Store& store_;
    std::vector<std::string> databases_;
};

}  // namespace messim::mes
