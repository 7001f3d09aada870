#include "sql/text_functions.h"

#include <string>

#include "text/utf8.h"
#include "text/compare.h"

namespace messim::sql {
namespace {

TypedValue integer(std::int64_t value) {
    TypedValue v;
    v.kind = TypedValue::Kind::Int;
    v.integer = value;
    return v;
}

// A number as LEN and DATALENGTH see it: the text SQL Server converts it to.
std::string as_text(const TypedValue& v) {
    return v.kind == TypedValue::Kind::Int ? std::to_string(v.integer) : v.text;
}

}  // namespace

std::optional<TypedValue> text_function(std::string_view name, const TypedValue& argument) {
    bool len = text::iequals(name, "LEN");
    if (!len && !text::iequals(name, "DATALENGTH")) return std::nullopt;
    if (argument.kind == TypedValue::Kind::Null) return TypedValue{};
    if (len) {
        // LEN leaves out trailing spaces, and reads bytes as the characters they are.
        std::string text = as_text(argument);
        std::size_t end = text.find_last_not_of(' ');
        text.resize(end == std::string::npos ? 0 : end + 1);
        // Varchar's characters are as many as nvarchar's units (what GBK
        // lacks of a pair is "??").
        if (argument.kind == TypedValue::Kind::Binary) return integer(static_cast<std::int64_t>(text.size()));
        return integer(static_cast<std::int64_t>(text::text_length(text, false)));
    }
    switch (argument.kind) {
        case TypedValue::Kind::Int: return integer(4);
        case TypedValue::Kind::Binary: return integer(static_cast<std::int64_t>(argument.text.size()));
        case TypedValue::Kind::Text:
            return integer(static_cast<std::int64_t>(argument.national ? 2 * text::text_length(argument.text, false)
                                                                       : text::text_length(argument.text, true)));
        default: return integer(static_cast<std::int64_t>(as_text(argument).size()));
    }
}

}  // namespace messim::sql
