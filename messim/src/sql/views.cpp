/*
 * Resolves a dotted name to a view's rows, trying the session views first when the schema is sys
 * and then the catalog's, and builds the 208 message from the same TableRef.
 */
#include "sql/views.h"

#include <algorithm>

#include "sql/catalog_views.h"
#include "sql/session_views.h"
#include "text/compare.h"
#include "sql/values.h"

namespace messim::sql {

std::optional<ResultSet> find_view(const TableRef& from, Catalog& catalog, const SessionContext& context) {
    const auto& parts = from.name_parts;
    if (parts.size() < 2) return std::nullopt;  // every view this server has is in a schema of its own
    if (parts.size() == 3 && !catalog.has_database(parts[0])) return std::nullopt;
    // Taken from the end, so a leading database name doesn't shift them.
    const std::string& schema = parts[parts.size() - 2];
    const std::string& name = parts.back();
    if (text::iequals(schema, "sys")) {
        // Merged and sorted once, on first use; the vector lives until exit and holds
        // string_views, so the characters they point at must live as long.
        static const std::vector<std::string_view> all = [] {
            std::vector<std::string_view> names = session_view_names();
            const auto& more = catalog_view_names();
            names.insert(names.end(), more.begin(), more.end());
            std::sort(names.begin(), names.end());
            return names;
        }();
        if (auto view = session_view(name, context, all)) return view;
    }
    return catalog_view(schema, name, catalog, context);
}

Message invalid_object(const TableRef& from) {
    std::string written;
    for (const std::string& part : from.name_parts) written += (written.empty() ? "" : ".") + part;
    return Message::error(208, Severity{16}, State{1}, "Invalid object name '" + written + "'.", from.line);
}

}  // namespace messim::sql
