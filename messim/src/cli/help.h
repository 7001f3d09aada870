// How the messim command talks to a person: help text wrapped to fit a
// terminal, checks whose messages say what is accepted, and the closest
// command name for a misspelt one.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace messim::cli {

// No help line is longer than this.
constexpr std::size_t kHelpWidth = 100;

// The group of options that help leaves out (CLI11's own hidden group, the
// empty one, would also take their names out of the error messages).
constexpr const char* kUnlistedOptions = "Unlisted";

// CLI11's layout, with every description, footer and usage line wrapped at
// kHelpWidth; option descriptions keep to their column.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter();
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
    std::string make_option_desc(const CLI::Option* option) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_footer(const CLI::App* app) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
};

// `text` broken into lines of at most `width` columns at spaces; its own
// line breaks are kept. A word longer than `width` stands on a line of its
// own.
std::string wrap(const std::string& text, std::size_t width);

// Accepts a whole number in [lowest, highest]; the message names the range.
CLI::Validator whole_number_in(std::int64_t lowest, std::int64_t highest);

// Accepts one of `choices` (exactly as written); the message lists them.
CLI::Validator one_of(std::vector<std::string> choices);

// The name among `names` that `typed` most likely meant: one that begins
// with it, or one a couple of letters away (a letter left out, added,
// changed, or two swapped); nullopt when none is close.
std::optional<std::string> closest(const std::string& typed, const std::vector<std::string>& names);

}  // namespace messim::cli
