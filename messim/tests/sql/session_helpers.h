// What the session tests send and read back: typed RPC parameters, the
// errors and RETURNVALUEs of a reply, a result's first cell.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_catalog.h"
#include "sql/session.h"

namespace messim::sql::recording {

using Strings = std::vector<std::string>;

inline const SessionInfo info{"127.0.0.1:1", "station", "MES", 57, "MESSIM"};

// The declared type stays nvarchar(4000) however long the value is. An empty name leaves the
// parameter to be matched by position.
inline RpcParameter text(std::string value, std::string name = "") {
    RpcParameter p;
    p.name = std::move(name);
    p.type = {TypeKind::NVarChar, 4000};
    p.value.kind = TypedValue::Kind::Text;
    p.value.national = true;
    p.value.text = std::move(value);
    return p;
}

// With `output` set, the parameter both sends a value in and asks for one back.
inline RpcParameter integer(std::int64_t value, std::string name = "", bool output = false) {
    RpcParameter p;
    p.name = std::move(name);
    p.type = {TypeKind::Int};
    p.value.kind = TypedValue::Kind::Int;
    p.value.integer = value;
    p.output = output;
    return p;
}

// No value is set, only the type and the output flag. Int takes length 0, as in the probe's own
// @Code; other kinds get 4000.
inline RpcParameter output(TypeKind kind, std::string name = "") {
    RpcParameter p;
    p.name = std::move(name);
    p.type = {kind, kind == TypeKind::Int ? 0 : 4000};
    p.output = true;
    return p;
}

// A system procedure is called by number with an empty name; calls by name pass 0 as the number
// instead.
inline RpcCall system_call(std::uint16_t id, std::vector<RpcParameter> parameters) {
    return RpcCall{"", id, std::move(parameters)};
}

inline std::vector<int> errors(const BatchReply& reply) {
    std::vector<int> out;
    for (const Event& e : reply.events) {
        if (const auto* m = std::get_if<Message>(&e); m && m->is_error) out.push_back(m->number);
    }
    return out;
}

// The pointers lead into `reply`, so don't pass a temporary and keep the result.
inline std::vector<const ReturnValue*> return_values(const BatchReply& reply) {
    std::vector<const ReturnValue*> out;
    for (const Event& e : reply.events) {
        if (const auto* rv = std::get_if<ReturnValue>(&e)) out.push_back(rv);
    }
    return out;
}

// `sql` fails its statement with error `number` worded `text`, and the
// SELECT 1 after it in the same batch still runs.
inline void expect_statement_error(const std::string& sql, int number, const std::string& text) {
    // `sql` must be a single statement that sends nothing but its error, as the whole reply is
    // compared: the error, a DONE marked as failed, then the rows and count of SELECT 1.
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch(sql + " SELECT 1");
    const Message* m = first_message(reply);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(m) << sql;
    EXPECT_EQ(m->number, number);
    EXPECT_EQ(m->text, text);
    EXPECT_EQ(shape(reply), (Strings{"ERROR " + std::to_string(number), "DONE!", "ROWS", "DONE(1)"}));
}

inline Value cell(const BatchReply& reply, std::size_t column = 0) {
    const ResultSet* rows = first_rows(reply);
    // Records a failure and returns an empty Value, which equals NULL, so a test expecting NULL
    // still fails when there is no row. A column out of range throws from at().
    if (!rows || rows->rows.empty()) {
        ADD_FAILURE() << "no row";
        return {};
    }
    return rows->rows[0].at(column);
}

}  // namespace messim::sql::recording
