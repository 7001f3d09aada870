/*
 * Lays out help text and judges typed words. wrap() splits a text into its lines and wrap_line()
 * breaks each by terminal columns; the formatter sends CLI11's own output through them, so the
 * layout stays CLI11's and only the line lengths change. The validators return an empty string to
 * accept a value and a message to refuse it. closest(), built on the edit distance, supplies the
 * suggestion for one_of() and for the unknown commands that run() reports.
 */
#include <algorithm>
#include <charconv>
#include <sstream>

#include "cli/help.h"

namespace messim::cli {
namespace {

// The columns a UTF-8 text takes on a terminal: one per character, two for
// the wide ones (CJK and the like, from U+1100 on; near enough for help text).
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The first byte tells the length of a character: 装 begins with 0xE8, so it is three bytes
        // long and counts as two columns. A byte that can't begin a character counts as one, so
        // the loop moves on even in malformed text.
        std::size_t length = c < 0x80 ? 1 : c >> 5 == 0x6 ? 2 : c >> 4 == 0xE ? 3 : c >> 3 == 0x1E ? 4 : 1;
        n += length >= 3 ? 2 : 1;
        i += length;
    }
    return n;
}

// One line of text wrapped; continuation lines take the line's indent.
void wrap_line(std::ostringstream& out, const std::string& line, std::size_t width) {
    // A line that fits is written untouched, with its inner runs of spaces; only a longer one is
    // taken apart into words and loses them.
    if (columns(line) <= width) {
        out << line;
        return;
    }
    // A line of nothing but spaces has no first word; it gets indent 0 and, if too long, comes out
    // empty.
    const std::size_t indent = line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' ');
    std::string current = line.substr(0, indent);
    std::size_t used = indent;
    bool first_word = true;
    std::istringstream words(line.substr(indent));
    std::string word;
    while (words >> word) {
        std::size_t w = columns(word);
        // With width 10, indent 2 and "alpha beta", alpha brings `used` to 7, and 7 + 1 + 4 is
        // over 10, so beta starts a new line. The first word on a line is exempt, so a word that
        // is too long is written as it is, with no blank line before it.
        if (!first_word && used + 1 + w > width) {
            out << current << "\n";
            current = std::string(indent, ' ');
            used = indent;
            first_word = true;
        }
        if (!first_word) {
            current += ' ';
            ++used;
        }
        current += word;
        used += w;
        first_word = false;
    }
    out << current;
}

// The optimal-string-alignment distance: insertions, deletions, changes and
// swaps of two neighbours, each costing one.
std::size_t distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`; the
    // first row and column are the cost of building from, or cutting down to, nothing.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two neighbours swapped cost one step from the state before both: "hodl" against
            // "hold" gives 1, where two changes would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string wrap(const std::string& text, std::size_t width) {
    std::ostringstream out;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (!first) out << "\n";
        wrap_line(out, line, width);
        first = false;
    }
    // getline doesn't tell whether the last line ended in a line break, so that one is put back
    // here.
    if (!text.empty() && text.back() == '\n') out << "\n";
    return out.str();
}

// The left column takes 26 of the 100 columns, which leaves 74 for the descriptions of options and
// commands.
HelpFormatter::HelpFormatter() { column_width(26); }

// CLI11's make_help with the unlisted group left out (its make_groups is no
// virtual member to override).
std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::string out = make_description(app) + make_usage(app, std::move(name)) + make_positionals(app);
    for (const std::string& group : app->get_groups()) {
        if (group.empty() || group == kUnlistedOptions) continue;
        // Positional arguments are left out here because make_positionals has already written
        // them. A group with no options left gets no heading.
        std::vector<const CLI::Option*> options = app->get_options([&](const CLI::Option* o) {
            return o->get_group() == group && o->nonpositional() &&
                   (mode != CLI::AppFormatMode::Sub || (o != app->get_help_ptr() && o != app->get_help_all_ptr()));
        });
        if (!options.empty()) out += make_group(group, false, options);
    }
    return out + make_subcommands(app, mode) + "\n" + make_footer(app);
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
    return wrap(option->get_description(), kHelpWidth - get_column_width());
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), wrap(sub->get_description(), kHelpWidth - get_column_width()),
                             get_column_width());
    return out.str();
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    return wrap(CLI::Formatter::make_description(app), kHelpWidth);
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
    return wrap(CLI::Formatter::make_footer(app), kHelpWidth);
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    return wrap(CLI::Formatter::make_usage(app, std::move(name)), kHelpWidth);
}

CLI::Validator whole_number_in(std::int64_t lowest, std::int64_t highest) {
    const std::string range = std::to_string(lowest) + ".." + std::to_string(highest);
    return CLI::Validator(
        [lowest, highest, range](std::string& text) -> std::string {
            std::int64_t value = 0;
            const char* end = text.data() + text.size();
            // from_chars takes no leading space or plus sign, and stops at the first character
            // that isn't part of the number, so "+5", "1.5" and "12x" all leave `at` short of the
            // end. Empty text would not, hence its own test.
            auto [at, error] = std::from_chars(text.data(), end, value);
            if (text.empty() || at != end) return text + " is not a whole number (" + range + ")";
            // A number too large for 64 bits is still read to its end but leaves `value` at 0.
            // Without the test of `error`, 99999999999999999999 would pass as 0 wherever the range
            // includes 0.
            if (error == std::errc::result_out_of_range || value < lowest || value > highest) {
                return text + " is not in " + range;
            }
            return {};
        },
        "");
}

CLI::Validator one_of(std::vector<std::string> choices) {
    // Built before the lambda's capture moves `choices` away. The validator outlives this call, so
    // it owns both the list and the choices.
    std::string list;
    for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
    return CLI::Validator(
        [choices = std::move(choices), list](std::string& text) -> std::string {
            if (std::find(choices.begin(), choices.end(), text) != choices.end()) return {};
            std::string message = text + " is not one of: " + list;
            if (auto near = closest(text, choices)) message += " (did you mean " + *near + "?)";
            return message;
        },
        "");
}

std::optional<std::string> closest(const std::string& typed, const std::vector<std::string>& names) {
    if (typed.empty()) return std::nullopt;
    std::vector<std::string> prefixed;
    for (const std::string& name : names) {
        // Only longer names count, and a beginning that fits just one name wins whatever the
        // distance: "prod" finds "product" although three letters are missing. If several names
        // fit, the distance decides.
        if (name.size() > typed.size() && name.compare(0, typed.size(), typed) == 0) prefixed.push_back(name);
    }
    if (prefixed.size() == 1) return prefixed.front();
    // Short names allow one slip, longer ones two; never as many as the
    // typed word has letters.
    std::size_t allowed = std::min<std::size_t>(typed.size() <= 4 ? 1 : 2, typed.size() - 1);
    std::optional<std::string> best;
    // Starting one above the limit means that only a name within it can become `best`. A name
    // exactly one above sets `tie`, which does no harm: a closer name clears it, and without one
    // the answer is nullopt anyway.
    std::size_t best_distance = allowed + 1;
    bool tie = false;
    for (const std::string& name : names) {
        std::size_t d = distance(typed, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
            tie = false;
        } else if (d == best_distance) {
            tie = true;
        }
    }
    // Two names equally close give no suggestion rather than an arbitrary one.
    if (tie || best_distance > allowed) return std::nullopt;
    return best;
}

}  // namespace messim::cli
