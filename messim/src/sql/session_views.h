// The system views a driver or an ORM reads about its own connection at
// connect: sys.dm_exec_sessions (one row, this session's: a login without
// VIEW SERVER STATE sees only its own) and sys.system_views, which lists
// the system views this server answers.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "backend.h"
#include "sql/session.h"

namespace messim::sql {

// sys.`name`, or nullopt when it is not a session view. `system_views`
// names every view of sys this server answers, for sys.system_views.
std::optional<ResultSet> session_view(std::string_view name, const SessionContext& context,
                                      const std::vector<std::string_view>& system_views);

// The names of the session views, for sys.system_views.
const std::vector<std::string_view>& session_view_names();

}  // namespace messim::sql
