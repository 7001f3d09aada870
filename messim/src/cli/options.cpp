/*
 * Declares commands and the options they share, and opens an existing database for those that need
 * one. Each option is bound to a field of the caller's Settings, so parsing writes straight into
 * it and that object must outlive the parser. The same function can declare an option on several
 * commands, which then fill the same field.
 */
#include <filesystem>

#include "cli/help.h"
#include "cli/options.h"
#include "mesdb/sqlite.h"

namespace messim::cli {

CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& description,
                      const std::vector<std::string>& examples) {
    // The parent owns the new command; the pointer is for adding options and a callback to it.
    CLI::App* command = parent.add_subcommand(name, description);
    command->group("Commands");
    // Options of the top level are taken after the command's name too.
    command->fallthrough();
    if (!examples.empty()) {
        std::string footer = examples.size() == 1 ? "Example:" : "Examples:";
        // Each example gets a line of its own, indented by two spaces. With no examples the footer
        // is left unset.
        for (const std::string& line : examples) footer += "\n  " + line;
        command->footer(footer);
    }
    return command;
}

CLI::App* add_command_group(CLI::App& parent, const std::string& name, const std::string& description) {
    CLI::App* group = add_command(parent, name, description);
    // In CLI11 a count of 1 means exactly one: the group's name alone is refused, and so are two
    // of its commands at once.
    group->require_subcommand(1);
    return group;
}

void add_db_option(CLI::App& command, Settings& s) {
    // capture_default_str takes the value the field holds now for the help text, so defaults must
    // be in Settings before the options are declared.
    command.add_option("--db", s.db, "The SQLite database file")->type_name("FILE")->capture_default_str();
}

void add_host_option(CLI::App& command, Settings& s, const std::string& description) {
    command.add_option("--host", s.host, description)->type_name("ADDRESS")->capture_default_str();
}

void add_listen_options(CLI::App& command, Settings& s) {
    // The range is that of the 16-bit field it fills: 65535 passes and 65536 is refused.
    command.add_option("--port", s.port, "Port to listen on, 0..65535; 0 for a free one (serve prints it)")
        ->type_name("N")
        ->check(whole_number_in(0, 65535))
        ->capture_default_str();
    command.add_option("--database", s.databases, "A database name offered to logins; repeat for more")
        ->type_name("NAME")
        ->capture_default_str();
    command.add_option("--workers", s.workers, "Threads that serve connections and run their batches, 1..1024")
        ->type_name("N")
        ->check(whole_number_in(1, 1024))
        ->capture_default_str();
    // No default is captured and the field stays empty unless the option is given. That lets
    // size_connections tell a number the user asked for, which must fit, from a default that it
    // may lower.
    command.add_option("--max-connections", s.max_connections,
                       "Logged-in connections at most, 1..32767; a login beyond them gets error 17809 "
                       "(default 4096, or what the open-file limit allows)")
        ->type_name("N")
        ->check(whole_number_in(1, 32767));
    command
        .add_option("--max-request-size", s.max_request_bytes,
                    "The largest request (a batch or a call, all its packets) in bytes, " +
                        std::to_string(limits::kMinMaxRequestBytes) + ".." +
                        std::to_string(limits::kMaxMaxRequestBytes) +
                        "; a larger one is answered with error 50000 and the connection closes")
        ->type_name("BYTES")
        ->check(whole_number_in(static_cast<std::int64_t>(limits::kMinMaxRequestBytes),
                                static_cast<std::int64_t>(limits::kMaxMaxRequestBytes)))
        ->capture_default_str();
}

void add_tls_options(CLI::App& command, Settings& s) {
    // Neither path has a default shown, because an empty one stands for the file named after the
    // database, which depends on --db.
    command.add_option("--tls-cert", s.tls_cert,
                       "PEM certificate (and chain) for TLS, with --tls-key (default: the database's name + .crt, "
                       "made by init)")
        ->type_name("FILE");
    command.add_option("--tls-key", s.tls_key, "PEM private key of --tls-cert (default: the database's name + .key)")
        ->type_name("FILE");
}

void add_encryption_option(CLI::App& command, Settings& s) {
    command.add_flag("--force-encryption", s.force_encryption,
                     "Serve only clients that encrypt the whole session; others get error 17835");
}

void add_board_options(CLI::App& command, Settings& s) {
    command.add_option("--board", s.board,
                       "Also serve the line board, a live web page of the line, on HOST:PORT (port 0 picks a free "
                       "one; loopback when only a port is given); prints \"messim board on http://HOST:PORT/\" "
                       "second")
        ->type_name("HOST:PORT");
    command.add_flag("--board-control", s.board_control,
                     "Let the board's page set and clear faults, with a token made for this process and printed "
                     "in serve's board line only");
}

std::unique_ptr<mesdb::Store> open_store(const Settings& s) {
    // Tested before opening, so that a mistyped path ends in a message with the init command to
    // run.
    if (!std::filesystem::exists(s.db)) {
        throw mesdb::SqliteError("no database at " + s.db + " (create it with: messim init --db " + s.db + ")");
    }
    return std::make_unique<mesdb::Store>(s.db, false);
}

}  // namespace messim::cli
