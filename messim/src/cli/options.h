// What the commands share: the settings that come from the config file and
// the flags, the options that set them, and how a command is declared.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesdb/store.h"
#include "messim_limits.h"

namespace messim::cli {

struct Settings {
    std::string db = "messim.db";
    std::string host = "127.0.0.1";
    std::uint16_t port = 1433;
    std::vector<std::string> databases = {"MES"};
    unsigned workers = 4;
    std::optional<std::size_t> max_connections;  // sized from the open-file limit when not given
    std::string tls_cert;
    std::string tls_key;
    bool force_encryption = false;
    std::string board;  // the line board's HOST:PORT; empty: no board
    bool board_control = false;
    std::size_t max_request_bytes = limits::kDefaultMaxRequestBytes;
};

// What the command chosen on the command line does, once parsing is done;
// it returns the exit code.
using Action = std::function<int()>;

// Where a command group is declared: the command line, the settings its
// options fill and the action its callbacks choose.
struct CommandLine {
    CLI::App& app;
    Settings& settings;
    Action& action;
};

// A command under `parent`: `description` says what it does, `examples`
// (lines of shell) how it is used.
CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& description,
                      const std::vector<std::string>& examples = {});

// A command whose work is done by the commands under it ("unit" of
// "unit add"): one of them is required.
CLI::App* add_command_group(CLI::App& parent, const std::string& name, const std::string& description);

// The setting options, each declared on the command that uses it (so that
// its help lists it). The top level declares them all too, hidden, for the
// config file and for command lines that put them before the command.
void add_db_option(CLI::App& command, Settings& s);
void add_host_option(CLI::App& command, Settings& s, const std::string& description);
// --port, --database, --workers, --max-connections, --max-request-size
void add_listen_options(CLI::App& command, Settings& s);
void add_tls_options(CLI::App& command, Settings& s);         // --tls-cert, --tls-key
void add_encryption_option(CLI::App& command, Settings& s);   // --force-encryption
void add_board_options(CLI::App& command, Settings& s);       // --board, --board-control

// The database the settings name; throws mesdb::SqliteError, saying how to
// make one, when there is none.
std::unique_ptr<mesdb::Store> open_store(const Settings& s);

}  // namespace messim::cli
