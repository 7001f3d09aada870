// The demo line's scenario file, as the repository ships it, built into the
// binary so that `init --demo` needs no file beside it.
#pragma once

namespace messim::cli {

// The file's text (UTF-8 TOML) and its name in the repository, for messages.
extern const char* const kDemoScenario;
extern const char* const kDemoScenarioName;

}  // namespace messim::cli
