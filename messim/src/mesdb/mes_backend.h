// The database side of messim as the TDS side sees it: logins, the offered
// databases, and batches run over the MES procedures, with the faults that
// are set in the database applied at each call.
#pragma once

#include <string>
#include <vector>

#include "backend.h"
#include "mesdb/store.h"
#include "sql/procedure.h"

namespace messim::mesdb {

// The two procedures' signatures.
sql::Procedure get_unit_info_procedure();
sql::Procedure save_result_procedure();

class MesBackend final : public Backend {
public:
    // `databases`: the names a login may ask for; `store` must outlive this
    // and every session it opens.
    MesBackend(Store& store, std::vector<std::string> databases);

    bool verify_login(std::string_view user, std::string_view password) override;
    bool recognise_login(std::string_view user, std::string_view password) override;
    bool has_database(std::string_view name) override;
    std::unique_ptr<BackendSession> open_session(const SessionInfo& session) override;

    // The procedures as a session finds and calls them, under the faults
    // its request read; `work` is the session's open transaction, or null
    // outside one; `reading`, outside one, the request's read transaction
    // (null: the call reads on its own).
    std::optional<sql::Procedure> find(std::string_view schema, std::string_view name,
                                       const std::vector<Fault>& faults);
    sql::CallOutcome call(const sql::Procedure& procedure, std::vector<Value> arguments,
                          const std::vector<Fault>& faults, Store::Work* work, Store::Reading* reading,
                          const sql::CallSession& session, Interrupt* interrupt);
    Store& store() { return store_; }

private:
    Store& store_;
    std::vector<std::string> databases_;
};

}  // namespace messim::mesdb
