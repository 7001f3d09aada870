/*
 * Fetches a new password from standard input or an environment variable, explains why none came,
 * and clears it from memory after use.
 */
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/password.h"

namespace messim::cli {

void wipe(std::string& secret) {
    // Must come before clear(), which sets the size to 0. Unlike a plain memset, sodium_memzero
    // isn't dropped by the optimizer.
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

std::optional<std::string> read_password(const PasswordSource& source) {
    std::string password;
    if (source.from_stdin) {
        bool tty = ::isatty(STDIN_FILENO) != 0;
        termios saved{};
        if (tty) {
            std::cerr << "Password: " << std::flush;
            ::tcgetattr(STDIN_FILENO, &saved);
            // Changes a copy, so that saved can put the terminal back as it was.
            termios quiet = saved;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
        std::getline(std::cin, password);
        if (tty) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
            std::cerr << "\n";
        }
        // A line that ends in CR LF leaves the CR behind: "pw\r" becomes "pw", and a lone "\r"
        // counts as empty.
        if (!password.empty() && password.back() == '\r') password.pop_back();
    } else if (const char* value = std::getenv(source.env.c_str())) {
        password = value;
    }
    if (password.empty()) return std::nullopt;
    return password;
}

std::optional<std::string> password_variable(const PasswordSource& source) {
    if (source.from_stdin) return std::nullopt;
    return source.env;
}

// Meant for use after read_password has returned nullopt: for standard input it names the one
// cause without looking again.
std::string password_problem(const PasswordSource& source) {
    if (source.from_stdin) return "the first line of standard input is empty";
    const char* value = std::getenv(source.env.c_str());
    if (!value) return source.env + " is not set (set it, or pass --password-stdin)";
    return source.env + " is empty";
}

}  // namespace messim::cli
