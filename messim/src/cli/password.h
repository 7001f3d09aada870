// Where a new password comes from: standard input or an environment
// variable, never the command line (where `ps` and shell histories see it).
#pragma once

#include <optional>
#include <string>

namespace messim::cli {

struct PasswordSource {
    bool from_stdin = false;            // --password-stdin
    std::string env = "MESSIM_PASSWORD";  // --password-env
};

// The password from the source: the first line of standard input (read
// without echo on a terminal), else the environment variable. nullopt when
// neither gives a non-empty password.
std::optional<std::string> read_password(const PasswordSource& source);

// The environment variable the password comes from, for the store to keep;
// nullopt for standard input.
std::optional<std::string> password_variable(const PasswordSource& source);

// Why read_password gave nothing, for a message: "MESSIM_PASSWORD is
// empty", "MESSIM_PASSWORD is not set (or pass --password-stdin)", ...
std::string password_problem(const PasswordSource& source);

// Overwrites the text before it is freed.
void wipe(std::string& secret);

}  // namespace messim::cli
