/*
 * Runs a parsed SELECT over result sets held in memory and evaluates the expressions and
 * conditions in it. select_from works out the output columns, joins the views by nested loops,
 * filters, computes, sorts and then cuts to TOP. For each combination of rows it points one
 * RowScope at them; evaluate_in and holds read columns through that scope and call each other for
 * CASE and for operands. Conditions answer in three values, and only True keeps a row. Failures
 * leave as QueryError, and expressions not handled here go to the caller's LeafValue.
 */
#include "sql/query.h"

#include <algorithm>
#include <numeric>

#include "sql/operators.h"
#include "sql/temporal_values.h"
#include "text/compare.h"

namespace messim::sql {
namespace {

// Unknown is what a comparison with NULL answers. It must stay apart from False, because NOT turns
// False into True but leaves Unknown as it is.
enum class Truth { False, True, Unknown };

Truth negate(Truth t) { return t == Truth::Unknown ? t : t == Truth::True ? Truth::False : Truth::True; }

std::string written(const ColumnRef& c) {
    std::string out;
    for (const std::string& part : c.qualifier) out += part + ".";
    return out + c.name;
}

[[noreturn]] void unbound(const ColumnRef& c) {
    throw QueryError{Message::error(4104, Severity{16}, State{1}, "The multi-part identifier \"" + written(c) + "\" could not be bound.", c.line)};
}

// True when `qualifier` names the view `name`: its alias when it has one,
// else the last parts of its name.
bool names_view(const std::vector<std::string>& qualifier, const TableRef& name) {
    // An alias hides the view's own name: with `dbo.Orders o`, only `o.id` matches and `Orders.id`
    // does not.
    if (!name.alias.empty()) return qualifier.size() == 1 && text::iequals(qualifier[0], name.alias);
    if (qualifier.size() > name.name_parts.size()) return false;
    // Lines the qualifier up with the end of the name: {dbo, Orders} against {db, dbo, Orders}
    // starts at offset 1. The size check above keeps this unsigned subtraction from wrapping.
    std::size_t offset = name.name_parts.size() - qualifier.size();
    for (std::size_t i = 0; i < qualifier.size(); ++i) {
        if (!text::iequals(qualifier[i], name.name_parts[offset + i])) return false;
    }
    return true;
}

// Which view of the scope, and which of its columns, `c` is.
std::pair<const BoundView*, std::size_t> column_of(const ColumnRef& c, const RowScope& scope) {
    std::optional<std::pair<const BoundView*, std::size_t>> found;
    // Tells the two failures apart: a qualifier that fits no view is error 4104, while a view that
    // was found but lacks the column is 207.
    bool view_named = false;
    for (const BoundView& bound : scope.views) {
        if (!c.qualifier.empty() && !names_view(c.qualifier, *bound.name)) continue;
        view_named = true;
        const auto& columns = bound.view->columns;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (!text::iequals(columns[i].name, c.name)) continue;
            // The scan goes on after a match so that a second one, in the same view or another, is
            // reported instead of the first silently winning.
            if (found) throw QueryError{Message::error(209, Severity{16}, State{1}, "Ambiguous column name '" + c.name + "'.", c.line)};
            found = {&bound, i};
        }
    }
    if (!c.qualifier.empty() && !view_named) unbound(c);
    if (!found) throw QueryError{Message::error(207, Severity{16}, State{1}, "Invalid column name '" + c.name + "'.", c.line)};
    return *found;
}

bool is_null(const Scalar& s) { return s.kind == Scalar::Kind::Null; }

// A value as LIKE reads it: a date, time or GUID in its default text.
std::string text_of(const Scalar& s) {
    if (s.kind == Scalar::Kind::Temporal || s.kind == Scalar::Kind::Guid) {
        return temporal_text(s, std::nullopt, kMaxLength, 1).text;
    }
    return s.kind == Scalar::Kind::Int ? std::to_string(s.integer) : s.text;
}

Truth compared(const Scalar& a, const std::string& op, const Scalar& b) {
    // NULL is tested before compare, so even NULL = NULL is Unknown here.
    if (is_null(a) || is_null(b)) return Truth::Unknown;
    return compare(a, op, b) ? Truth::True : Truth::False;
}

// Evaluates a condition tree recursively. AND and OR stop as soon as the left side decides, so an
// error that the right side would raise doesn't arise then.
Truth holds(const Condition& c, const RowScope& scope, const LeafValue& leaf) {
    switch (c.kind) {
        case Condition::Kind::And: {
            Truth a = holds(*c.first, scope, leaf);
            if (a == Truth::False) return a;
            Truth b = holds(*c.second, scope, leaf);
            if (b == Truth::False) return b;
            // Neither side is False by now, so the answer is True only for two Trues; one Unknown
            // makes it Unknown. OR below mirrors this.
            return a == Truth::True && b == Truth::True ? Truth::True : Truth::Unknown;
        }
        case Condition::Kind::Or: {
            Truth a = holds(*c.first, scope, leaf);
            if (a == Truth::True) return a;
            Truth b = holds(*c.second, scope, leaf);
            if (b == Truth::True) return b;
            return a == Truth::False && b == Truth::False ? Truth::False : Truth::Unknown;
        }
        case Condition::Kind::Not: return negate(holds(*c.first, scope, leaf));
        default: break;
    }
    Scalar left = evaluate_in(c.left, scope, leaf);
    Truth t = Truth::Unknown;
    switch (c.kind) {
        case Condition::Kind::Compare: t = compared(left, c.op, evaluate_in(c.right.at(0), scope, leaf)); break;
        // IS NULL is never Unknown, so it returns at once with its own negation folded in: a NULL
        // under IS NOT NULL gives true != true, hence False.
        case Condition::Kind::IsNull: return is_null(left) != c.negated ? Truth::True : Truth::False;
        case Condition::Kind::Like: {
            Scalar pattern = evaluate_in(c.right.at(0), scope, leaf);
            if (is_null(left) || is_null(pattern)) return Truth::Unknown;
            t = like(text_of(left), text_of(pattern)) ? Truth::True : Truth::False;
            break;
        }
        case Condition::Kind::In: {
            // A match ends the list and leaves later items unevaluated, while an Unknown is
            // remembered in case nothing matches. So 3 IN (NULL, 3) is True, but 3 IN (1, NULL) is
            // Unknown, and NOT IN leaves that Unknown too.
            t = Truth::False;
            for (const Expr& e : c.right) {
                Truth one = compared(left, "=", evaluate_in(e, scope, leaf));
                if (one == Truth::True) {
                    t = one;
                    break;
                }
                if (one == Truth::Unknown) t = one;
            }
            break;
        }
        default: break;
    }
    return c.negated ? negate(t) : t;
}

// The type a CASE answers: its first non-NULL branch's kind; text as long
// as its longest branch, nvarchar when any branch is.
ColumnType case_type(const CaseExpr& body, const RowScope& scope, const LeafValue& leaf) {
    std::vector<const Expr*> branches;
    for (const auto& [when, then] : body.values) branches.push_back(&then);
    for (const auto& [when, then] : body.conditions) branches.push_back(&then);
    if (body.otherwise) branches.push_back(&*body.otherwise);
    std::optional<ColumnType> out;
    for (const Expr* e : branches) {
        // Only a literal NULL is passed over; a CAST of NULL has a type and takes part like other
        // branches.
        if (const auto* lit = std::get_if<Literal>(e); lit && lit->kind == Literal::Kind::Null) continue;
        ColumnType t = type_in(*e, scope, leaf);
        bool text = t.kind == TypeKind::NVarChar || t.kind == TypeKind::VarChar;
        if (!out) {
            out = t;
            continue;
        }
        bool out_text = out->kind == TypeKind::NVarChar || out->kind == TypeKind::VarChar;
        // Widening applies between text types only. When the first typed branch is an int, the
        // CASE stays int whatever text follows, and select_from converts the values to that.
        if (!text || !out_text) continue;
        if (t.kind == TypeKind::NVarChar) out->kind = TypeKind::NVarChar;
        // kMaxLength is tested by itself, so the result doesn't depend on how it compares with
        // ordinary lengths. Otherwise varchar(10) beside nvarchar(20) gives nvarchar(20).
        if (t.length == kMaxLength || out->length == kMaxLength) {
            out->length = kMaxLength;
        } else {
            out->length = std::max(out->length, t.length);
        }
    }
    // Reached without a type when the branches are all literal NULLs; int stands in.
    return out.value_or(ColumnType{TypeKind::Int});
}

// What ORDER BY sorts by in one row: NULL first, then by value.
bool before(const std::vector<Scalar>& a, const std::vector<Scalar>& b, const std::vector<OrderItem>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        bool an = is_null(a[i]), bn = is_null(b[i]);
        // c is negative when a sorts first, and two NULLs tie. For NULL against 5 it is -1, so
        // NULL leads in ascending order, and the descending test below puts it last.
        int c = an && bn ? 0 : an ? -1 : bn ? 1 : compare(a[i], "<", b[i]) ? -1 : compare(a[i], ">", b[i]) ? 1 : 0;
        if (c != 0) return order[i].descending ? c > 0 : c < 0;
    }
    // Equal keys must answer false both ways: the sort needs a strict ordering, and ties then keep
    // their row order.
    return false;
}

// Code points of UTF-8 text, ASCII letters folded, as LIKE compares them.
std::vector<char32_t> folded(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto lead = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length. A byte that can't lead a sequence counts as one
        // character by itself, so the loop always advances.
        std::size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
        // A sequence cut off at the end of the text is shortened to the bytes left, which keeps
        // the reads below inside s.
        n = std::min(n, s.size() - i);
        // Strips the length bits from the lead byte; the loop then appends six bits per following
        // byte. For C3 A9, n is 2, the mask 0x1F leaves 3, and (3 << 6) | 0x29 gives 0xE9.
        char32_t c = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        out.push_back(c);
        i += n;
    }
    return out;
}

// Matches the text from ti on against the pattern from pi on, to the end of both. Only % recurses;
// the other pattern elements each take one character and continue the loop.
bool like_at(const std::vector<char32_t>& t, std::size_t ti, const std::vector<char32_t>& p, std::size_t pi) {
    while (pi < p.size()) {
        char32_t c = p[pi];
        if (c == '%') {
            while (pi < p.size() && p[pi] == '%') ++pi;
            if (pi == p.size()) return true;
            // Tries the rest of the pattern at each later position. For "abcb" LIKE "%b", the b at
            // index 1 matches but leaves text over, so the search goes on to the b at index 3.
            for (std::size_t k = ti; k <= t.size(); ++k) {
                if (like_at(t, k, p, pi)) return true;
            }
            return false;
        }
        // What is left of the pattern begins with an element that needs a character, so an
        // exhausted text can't match.
        if (ti == t.size()) return false;
        if (c == '[') {
            std::size_t close = pi + 1;
            while (close < p.size() && p[close] != ']') ++close;
            // Without a closing bracket the [ falls through and is compared as an ordinary
            // character.
            if (close < p.size()) {
                std::size_t k = pi + 1;
                bool negated = k < close && p[k] == '^';
                if (negated) ++k;
                bool found = false;
                for (; k < close; ++k) {
                    // A range needs a character on both sides of the dash inside the brackets:
                    // [a-c] is a range, while [a-] is the two characters a and -. Bounds are
                    // compared as folded code points.
                    if (k + 2 < close && p[k + 1] == '-') {
                        found = found || (t[ti] >= p[k] && t[ti] <= p[k + 2]);
                        k += 2;
                    } else {
                        found = found || t[ti] == p[k];
                    }
                }
                // Fails when a plain set lacks the character or a negated set has it.
                if (found == negated) return false;
                ++ti;
                pi = close + 1;
                continue;
            }
        }
        if (c != '_' && c != t[ti]) return false;
        ++ti;
        ++pi;
    }
    return ti == t.size();
}

}  // namespace

bool like(std::string_view text, std::string_view pattern) {
    // Trailing spaces of the text don't count, as in SQL Server's comparisons of varchar.
    std::vector<char32_t> t = folded(text), p = folded(pattern);
    // The untrimmed text goes first so that a pattern with its own trailing space can match: "ab "
    // LIKE "ab " succeeds here, while "ab " LIKE "ab" needs the trimmed second try.
    if (like_at(t, 0, p, 0)) return true;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return like_at(t, 0, p, 0);
}

// Evaluates recursively by the kind of expression. Failures that operate and convert hand back as
// values become QueryError here, so callers see one way of failing.
Scalar evaluate_in(const Expr& e, const RowScope& scope, const LeafValue& leaf) {
    if (const auto* c = std::get_if<ColumnRef>(&e)) {
        auto [bound, i] = column_of(*c, scope);
        // The column exists but its view has no row yet. This happens when an ON names a view
        // joined further on, since the scope lists the views of all joins from the start.
        if (!bound->row) throw QueryError{Message::error(207, Severity{16}, State{1}, "Invalid column name '" + c->name + "'.", c->line)};
        return from_value((*bound->row)[i], bound->view->columns[i].type);
    }
    if (const auto* ref = std::get_if<OperatorRef>(&e)) {
        const Operation& o = *ref->body;
        Scalar left = evaluate_in(o.left, scope, leaf);
        std::optional<Scalar> right;
        if (o.right) right = evaluate_in(*o.right, scope, leaf);
        Operated out = operate(o.op, left, right, ref->line);
        if (out.failure) throw QueryError{std::move(*out.failure)};
        return out.value;
    }
    if (const auto* ref = std::get_if<CastRef>(&e)) {
        Converted c = convert(evaluate_in(ref->body->value, scope, leaf), ref->body->type, ref->line, ref->body->style);
        if (c.failure) throw QueryError{std::move(*c.failure)};
        return from_value(c.value, ref->body->type);
    }
    if (const auto* ref = std::get_if<CaseRef>(&e)) {
        const CaseExpr& body = *ref->body;
        if (body.operand) {
            // The operand is evaluated once for all its WHENs. A NULL operand equals none of them,
            // not even WHEN NULL, and goes on to ELSE.
            Scalar operand = evaluate_in(*body.operand, scope, leaf);
            for (const auto& [when, then] : body.values) {
                if (compared(operand, "=", evaluate_in(when, scope, leaf)) == Truth::True) {
                    return evaluate_in(then, scope, leaf);
                }
            }
        } else {
            for (const auto& [when, then] : body.conditions) {
                // An Unknown condition is passed over like a False one, and branches not chosen
                // are never evaluated, so they can't fail.
                if (holds(*when, scope, leaf) == Truth::True) return evaluate_in(then, scope, leaf);
            }
        }
        return body.otherwise ? evaluate_in(*body.otherwise, scope, leaf) : Scalar{};
    }
    if (const auto* lit = std::get_if<Literal>(&e)) return from_literal(*lit);
    return leaf(e);
}

// Works without rows: columns, casts and operators are typed from their declarations. Only
// literals and leaves are typed by their value, so leaf is called here as well as during
// evaluation.
ColumnType type_in(const Expr& e, const RowScope& scope, const LeafValue& leaf) {
    if (const auto* c = std::get_if<ColumnRef>(&e)) {
        auto [bound, i] = column_of(*c, scope);
        return bound->view->columns[i].type;
    }
    if (const auto* ref = std::get_if<CastRef>(&e)) return ref->body->type;
    if (const auto* ref = std::get_if<OperatorRef>(&e)) {
        const Operation& o = *ref->body;
        ColumnType left = type_in(o.left, scope, leaf);
        if (!o.right) return left;
        ColumnType right = type_in(*o.right, scope, leaf);
        // A NULL takes the other side's type; a whole-number constant beside
        // a decimal is numeric of its own digits, as SQL Server types them.
        auto constant = [](const Expr& side, ColumnType& type, const ColumnType& other) {
            const auto* lit = std::get_if<Literal>(&side);
            if (!lit) return;
            if (lit->kind == Literal::Kind::Null) type = other;
            if (lit->kind == Literal::Kind::Integer && type.kind == TypeKind::Int && other.kind == TypeKind::Decimal) {
                // The precision is the number of digits written: 100 beside a decimal counts as 3
                // digits with scale 0, which then feeds operated_type.
                type = {TypeKind::Decimal, 0, std::max(1, static_cast<int>(lit->text.size())), 0};
            }
        };
        constant(o.left, left, right);
        // The right side sees the left type as already adjusted, so for NULL + 5 the left has
        // become int before the right is looked at.
        constant(*o.right, right, left);
        return operated_type(o.op, left, right);
    }
    if (const auto* ref = std::get_if<CaseRef>(&e)) return case_type(*ref->body, scope, leaf);
    if (const auto* lit = std::get_if<Literal>(&e)) return column_type_of(from_literal(*lit));
    return column_type_of(leaf(e));
}

// Expects select.from to be set and views in step with the query: views[0] for the FROM, views[j +
// 1] for joins[j]. The scope and the combinations only point into these, so they must outlive the
// call.
ResultSet select_from(const Select& select, const std::vector<const ResultSet*>& views, const LeafValue& leaf) {
    RowScope scope;
    scope.views.push_back({&*select.from, views.at(0), nullptr});
    for (std::size_t j = 0; j < select.joins.size(); ++j) scope.views.push_back({&select.joins[j].table, views.at(j + 1), nullptr});

    ResultSet out;
    // Each output column: a view's column copied (view, index), or an expression.
    struct Output {
        std::optional<std::pair<std::size_t, std::size_t>> column;
        const SelectItem* item = nullptr;
    };
    // outputs[i] says how to fill out.columns[i]. The two are pushed together and later indexed
    // together, so one must not grow without the other.
    std::vector<Output> outputs;
    for (const SelectItem& item : select.items) {
        if (item.all_columns) {
            const auto* c = std::get_if<ColumnRef>(&item.value);
            bool any = false;
            for (std::size_t v = 0; v < scope.views.size(); ++v) {
                // c is null for a bare *, which takes the columns of each view in order; `v.*`
                // takes only those of the views it names.
                if (c && !names_view(c->qualifier, *scope.views[v].name)) continue;
                any = true;
                for (std::size_t i = 0; i < scope.views[v].view->columns.size(); ++i) {
                    out.columns.push_back(scope.views[v].view->columns[i]);
                    outputs.push_back({std::pair{v, i}, nullptr});
                }
            }
            // Only a qualified star gets here, because the scope holds at least the FROM's view,
            // so c isn't null.
            if (!any) unbound(ColumnRef{"*", c->qualifier, c->line});
            continue;
        }
        Column column;
        column.name = item.alias;
        if (const auto* c = std::get_if<ColumnRef>(&item.value); c && column.name.empty()) column.name = c->name;
        // An item's own cast decides the column type. Types are settled before rows are read, so a
        // query without rows still has typed columns.
        column.type = item.cast ? *item.cast : type_in(item.value, scope, leaf);
        out.columns.push_back(std::move(column));
        outputs.push_back({std::nullopt, &item});
    }

    // The rows of the FROM and its JOINs, one row of each view per combination.
    using Combination = std::vector<const std::vector<Value>*>;
    // combination[v] is the row of scope.views[v]. Each join below makes the combinations one
    // pointer longer, without copying row data.
    std::vector<Combination> combinations;
    for (const auto& row : views[0]->rows) combinations.push_back({&row});
    std::vector<std::vector<Value>> null_rows;  // for LEFT JOINs without a match
    // Combinations keep pointers to the elements of null_rows, which a reallocation would leave
    // dangling. One row is added per join, so this reservation is enough.
    null_rows.reserve(select.joins.size());
    for (std::size_t j = 0; j < select.joins.size(); ++j) {
        null_rows.emplace_back(views[j + 1]->columns.size());
        std::vector<Combination> next;
        for (const Combination& combination : combinations) {
            bool matched = false;
            // The ON condition reads columns through the scope, so the rows joined so far are put
            // there before the new view's rows are tried.
            for (std::size_t v = 0; v < combination.size(); ++v) scope.views[v].row = combination[v];
            for (const auto& row : views[j + 1]->rows) {
                scope.views[j + 1].row = &row;
                // An ON that is Unknown, such as a NULL key, is no match, so a LEFT JOIN still
                // adds its null row below.
                if (holds(*select.joins[j].on, scope, leaf) != Truth::True) continue;
                matched = true;
                Combination more = combination;
                more.push_back(&row);
                next.push_back(std::move(more));
            }
            // If FROM rows 1 and 2 meet a view with two matches for 1 and none for 2, a LEFT JOIN
            // gives three combinations and an inner join two.
            if (!matched && select.joins[j].left) {
                Combination more = combination;
                more.push_back(&null_rows.back());
                next.push_back(std::move(more));
            }
            scope.views[j + 1].row = nullptr;
        }
        combinations = std::move(next);
    }

    std::vector<std::vector<Value>> rows;
    std::vector<std::vector<Scalar>> keys;
    for (const Combination& combination : combinations) {
        for (std::size_t v = 0; v < combination.size(); ++v) scope.views[v].row = combination[v];
        // WHERE runs after the joins, so it also tests the null rows of a LEFT JOIN and can drop
        // them.
        if (select.where && holds(*select.where, scope, leaf) != Truth::True) continue;
        std::vector<Value> values;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].column) {
                values.push_back((*combination[outputs[i].column->first])[outputs[i].column->second]);
                continue;
            }
            // The value may differ in kind from its column, as when CASE branches mix types, so it
            // is brought to the column's type. One failure ends the whole SELECT, even in a row
            // that TOP would have cut.
            Converted c = convert(evaluate_in(outputs[i].item->value, scope, leaf), out.columns[i].type,
                                  select.line);
            if (c.failure) throw QueryError{std::move(*c.failure)};
            values.push_back(std::move(c.value));
        }
        std::vector<Scalar> key;
        for (const OrderItem& o : select.order_by) {
            std::optional<std::size_t> position;
            if (const auto* lit = std::get_if<Literal>(&o.value); lit && lit->kind == Literal::Kind::Integer) {
                // An integer in ORDER BY is a position counted from 1. More than nine digits
                // becomes 0 and is refused below, which keeps std::stoul from overflowing.
                std::size_t n = lit->text.size() > 9 ? 0 : static_cast<std::size_t>(std::stoul(lit->text));
                if (n == 0 || n > out.columns.size()) {
                    throw QueryError{Message::error(108, Severity{16}, State{1},
                                           "The ORDER BY position number " + lit->text +
                                               " is out of range of the number of items in the select list.",
                                           select.line)};
                }
                position = n - 1;
            } else if (const auto* c = std::get_if<ColumnRef>(&o.value); c && c->qualifier.empty()) {
                for (std::size_t i = 0; i < outputs.size() && !position; ++i) {
                    // An unqualified name is looked up among the aliases first, so an alias wins
                    // over a view's column of the same name. Columns that came from a star have no
                    // item and are found through the scope instead.
                    if (outputs[i].item && !outputs[i].item->alias.empty() && text::iequals(outputs[i].item->alias, c->name)) {
                        position = i;
                    }
                }
            }
            // A position or alias sorts by the converted output value; other expressions are
            // evaluated in the row and may use columns that aren't selected. The key must be built
            // before values is moved away below.
            key.push_back(position ? from_value(values[*position], out.columns[*position].type)
                                   : evaluate_in(o.value, scope, leaf));
        }
        rows.push_back(std::move(values));
        keys.push_back(std::move(key));
    }
    // Indexes are sorted instead of rows, so rows[i] and keys[i] stay paired while the comparison
    // reads the keys.
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (!select.order_by.empty()) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return before(keys[a], keys[b], select.order_by); });
    }
    std::size_t count = order.size();
    // TOP cuts after sorting. A negative count becomes 0, and one above the row count keeps the
    // rows there are.
    if (select.top) count = std::min(count, static_cast<std::size_t>(std::max<std::int64_t>(*select.top, 0)));
    // Each index occurs once in order, so no row is moved from twice.
    for (std::size_t i = 0; i < count; ++i) out.rows.push_back(std::move(rows[order[i]]));
    return out;
}

}  // namespace messim::sql
