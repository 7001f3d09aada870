// Remote procedure calls: the system procedures (sp_executesql, the
// sp_prepare family, the sp_datatype_info catalog procedures) and the
// catalog's procedures called by name.
#pragma once

#include "backend.h"
#include "sql/procedure.h"
#include "sql/session.h"

namespace messim::sql {

BatchReply run_rpc(const RpcCall& call, Catalog& catalog, SessionContext& context);

}  // namespace messim::sql
