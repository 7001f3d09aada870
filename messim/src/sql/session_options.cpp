/*
 * Decides whether a statement runs under the session's options, and stores in them what a SET
 * changes. run_mode reads the options as they stand, so a SET affects later statements only once
 * apply has written it.
 */
#include "sql/session_options.h"

#include <algorithm>

#include "text/compare.h"

namespace messim::sql {
namespace {

bool names(const SetOption& s, std::string_view option) {
    return std::any_of(s.options.begin(), s.options.end(), [&](const std::string& o) { return text::iequals(o, option); });
}

}  // namespace

RunMode run_mode(const Statement& statement, const SessionOptions& options) {
    const auto* set = std::get_if<SetOption>(&statement);
    // NOEXEC and PARSEONLY are tested before FMTONLY: with both kinds on, a SELECT is skipped
    // rather than described, and SET FMTONLY OFF is skipped too.
    if (options.parseonly || options.noexec) {
        return set && (names(*set, "NOEXEC") || names(*set, "PARSEONLY")) ? RunMode::Run : RunMode::Skip;
    }
    if (options.fmtonly) return set ? RunMode::Run : RunMode::Describe;
    return RunMode::Run;
}

void apply(const SetOption& s, SessionOptions& options) {
    for (const std::string& option : s.options) {
        if (text::iequals(option, "TRANSACTION ISOLATION LEVEL")) {
            static constexpr std::string_view levels[] = {"READ UNCOMMITTED", "READ COMMITTED", "REPEATABLE READ",
                                                          "SERIALIZABLE", "SNAPSHOT"};
            // The stored number is the index plus one, so SERIALIZABLE at index 3 becomes 4. A
            // value that matches no level leaves the old one in place.
            for (int i = 0; i < 5; ++i) {
                if (text::iequals(s.value, levels[i])) options.isolation_level = i + 1;
            }
            continue;
        }
        if (text::iequals(option, "IMPLICIT_TRANSACTIONS") || text::iequals(option, "ANSI_DEFAULTS")) {
            options.implicit_transactions = s.on;
        } else if (text::iequals(option, "FMTONLY")) {
            options.fmtonly = s.on;
        } else if (text::iequals(option, "NOEXEC")) {
            options.noexec = s.on;
        } else if (text::iequals(option, "PARSEONLY")) {
            options.parseonly = s.on;
        }
    }
}

bool sets_parseonly(const Statement& statement) {
    const auto* set = std::get_if<SetOption>(&statement);
    return set && names(*set, "PARSEONLY");
}

}  // namespace messim::sql
