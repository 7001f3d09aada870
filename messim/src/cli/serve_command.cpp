/*
 * Runs the server with its optional line board, and prints the certificate for clients. Limits and
 * options are settled first, then the store is opened and the backend built on it. The board
 * starts from a callback that the server is given, and shares the store and the activity record
 * with it. Anything the server's threads use is declared before the call to serve, so it outlives
 * that call.
 */
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "board/activity.h"
#include "board/board.h"
#include "cli/command_groups.h"
#include "cli/input_watch.h"
#include "cli/tls_files.h"
#include "mesdb/mes_backend.h"
#include "server/server.h"
#include "tls/context.h"

namespace messim::cli {
namespace {

// The server's TLS, or none when there is no certificate beside the
// database; clients are then told that encryption isn't supported.
std::shared_ptr<const tls::ServerContext> load_tls(const Settings& s) {
    TlsFiles files = tls_files(s.db, s.tls_cert, s.tls_key);
    // A named pair is loaded without a look at whether it exists, so a wrong path isn't taken for
    // having no certificate.
    if (files.named || tls_files_exist(files)) return tls::ServerContext::from_files(files.certificate, files.key);
    if (s.force_encryption) {
        throw std::invalid_argument("--force-encryption needs a certificate: none at " + files.certificate +
                                    " (messim init makes one)");
    }
    std::cerr << "messim: no TLS certificate at " << files.certificate
              << ": encryption is not offered (messim init makes one)\n";
    // An empty pointer is what tells the server to run without TLS.
    return nullptr;
}

// Fits the connection limits into the open-file limit: every connection is
// a descriptor. False (with a message) when --max-connections asks for more.
bool size_connections(const Settings& s, server::Options& options) {
    std::size_t files = server::raise_file_limit();
    // The subtraction is unsigned, so it is guarded: a limit at or below the reserve gives 0 and
    // not a huge number.
    std::size_t room = files > server::kReservedFiles ? files - server::kReservedFiles : 0;
    // Connections not logged in get a quarter of the room, at most their default.
    options.max_pending_logins = std::min(options.max_pending_logins, std::max<std::size_t>(room / 4, 1));
    // What is left after the pending logins. With room for 400 and a default of at least 100,
    // logins in progress get 100 and logged-in connections at most 300.
    std::size_t most = room > options.max_pending_logins ? room - options.max_pending_logins : 0;
    if (s.max_connections) {
        // A number asked for is refused when it doesn't fit, while the default is quietly lowered
        // to fit.
        if (*s.max_connections > most) {
            std::cerr << "messim: --max-connections " << *s.max_connections << " is more than the open-file limit ("
                      << files << ") allows: at most " << most << " (raise the limit with ulimit -n)\n";
            return false;
        }
        options.max_connections = *s.max_connections;
    } else {
        options.max_connections = std::min(options.max_connections, most);
    }
    // Reached with 0 when the room is 0 or 1, since one place is held for a pending login.
    if (options.max_connections == 0) {
        std::cerr << "messim: the open-file limit (" << files << ") leaves no room for connections\n";
        return false;
    }
    return true;
}

// Checks the settings that need no database before opening one. Returns kUsage when the
// connections don't fit, kFailure when serve returns other than 0, and lets exceptions through to
// the caller.
int run_serve(const Settings& s, bool stop_on_eof) {
    server::Options options;
    if (!size_connections(s, options)) return kUsage;
    board::Options board_options;
    if (!s.board.empty()) board::parse_address(s.board, board_options);
    board_options.control = s.board_control;
    if (board_options.control && s.board.empty()) {
        throw std::invalid_argument("--board-control needs --board HOST:PORT");
    }
    auto store = open_store(s);
    // Called before serve, so that threads started from here on inherit the blocked signals and
    // none of them is ended by a SIGTERM meant for the server.
    if (stop_on_eof) stop_when_input_ends();
    mesdb::MesBackend backend(*store, s.databases);
    // Before the server and after it: the server's threads report into it.
    board::Activity activity;
    // Declared after the store and the activity it refers to, so it is destroyed before them. It
    // stays empty without --board.
    std::optional<board::Board> board;
    options.host = s.host;
    options.port = s.port;
    // Keeps one worker even if the setting is 0.
    options.worker_threads = std::max(1u, s.workers);
    // The first --database given, or the "MES" that Settings starts with.
    options.default_database = s.databases.front();
    options.tls = load_tls(s);
    options.force_encryption = s.force_encryption;
    options.max_request_bytes = s.max_request_bytes;
    if (!s.board.empty()) options.observer = &activity;
    // The board is built in here and not earlier, so its line on standard output can follow the
    // server's own. The callback returns false when the board can't start.
    int rc = server::serve(options, backend, [&] {
        if (s.board.empty()) return true;
        board.emplace(board_options, *store, s.db, activity);
        std::uint16_t port = 0;
        try {
            port = board->start();
        } catch (const std::system_error& e) {
            std::cerr << "messim: cannot serve the board on " << s.board << ": " << e.what() << std::endl;
            return false;
        }
        std::string host = board_options.host.find(':') != std::string::npos ? "[" + board_options.host + "]"
                                                                              : board_options.host;
        std::string url = "http://" + host + ":" + std::to_string(port) + "/";
        std::cout << "messim board on " << url;
        // The token goes in the address's fragment, which a browser never
        // sends: the page reads it, and no request log shows it.
        if (board_options.control) std::cout << " control " << url << "#control=" << board->token();
        // endl flushes, so that a parent reading through a pipe gets the address right away.
        std::cout << std::endl;
        return true;
    });
    // The server has returned by now. The board is stopped while the store and activity are still
    // there.
    if (board) board->stop();
    return rc == 0 ? kOk : kFailure;
}

}  // namespace

void add_serve_commands(const CommandLine& line) {
    Settings& s = line.settings;
    // On the heap because the flag is written during parsing and read when the action runs.
    auto stop_on_eof = std::make_shared<bool>(false);
    CLI::App* serve = add_command(
        line.app, "serve",
        "Listen for stations until SIGINT or SIGTERM. Prints \"messim listening on HOST:PORT\" first, then one "
        "log line per request on stderr.",
        {"messim --db mes.db serve --port 1433",
         "messim --db mes.db serve --port 0 --stop-on-eof    # a free port; ends with its parent",
         "messim --db mes.db serve --board 127.0.0.1:8080    # and the line board at http://127.0.0.1:8080/"});
    add_db_option(*serve, s);
    add_host_option(*serve, s, "Address to listen on");
    add_listen_options(*serve, s);
    add_tls_options(*serve, s);
    add_encryption_option(*serve, s);
    add_board_options(*serve, s);
    serve->add_flag("--stop-on-eof", *stop_on_eof,
                    "Also stop when standard input ends: a parent holding a pipe to it takes messim with it, "
                    "however the parent ends");
    serve->callback([line, stop_on_eof] {
        line.action = [line, stop_on_eof] { return run_serve(line.settings, *stop_on_eof); };
    });

    CLI::App* certificate = add_command(line.app, "certificate",
                                        "Print the TLS certificate that serve uses (PEM), for a client to trust",
                                        {"messim --db mes.db certificate > mes.crt"});
    add_db_option(*certificate, s);
    add_tls_options(*certificate, s);
    certificate->callback([line] {
        line.action = [line] {
            // Uses the same path rule as load_tls, so the certificate printed is the one that
            // serve would load.
            const Settings& s = line.settings;
            std::cout << read_certificate(tls_files(s.db, s.tls_cert, s.tls_key));
            return static_cast<int>(kOk);
        };
    });
}

}  // namespace messim::cli
