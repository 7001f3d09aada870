// messim's TDS server: listens on one address, serves each connection in a
// session of its own, and runs every batch through the Backend.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "backend.h"
#include "messim_limits.h"

namespace messim::tls {
class ServerContext;
}

namespace messim::server {

class SessionObserver;

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1433;
    // Threads that serve the connections' sockets, each connection on one
    // thread; and the threads that run their requests (batches, remote
    // procedure calls), this many at least and more while requests wait for
    // another connection, so that a request that waits holds up no other
    // request and no socket.
    unsigned worker_threads = 4;
    // Threads that check passwords (Backend::verify_login), apart from the
    // batches: a batch never waits behind a login.
    unsigned login_threads = 4;
    // Logged-in connections at most; a login beyond them gets error 17809
    // and is closed. Logged-in idle connections stay open, as on SQL Server.
    std::size_t max_connections = 4096;
    // Connections that have not logged in yet, at most: a budget of their
    // own, so that sockets which send nothing can't starve stations. When a
    // new one would exceed it, the one that has waited longest is closed.
    std::size_t max_pending_logins = 1024;
    // Logins waiting for their password check, at most (see
    // limits::kMaxQueuedLogins, the default).
    std::size_t max_queued_logins = limits::kMaxQueuedLogins;
    // The largest packet size a client may agree on (TDS allows 512..32767).
    std::size_t max_packet_size = 32767;
    // The largest request message (a batch, joined from its packets).
    std::size_t max_request_bytes = limits::kDefaultMaxRequestBytes;
    // A connection that hasn't logged in by then is closed.
    std::chrono::milliseconds login_timeout{10000};
    // The server name in ERROR and INFO tokens.
    std::string server_name = "MESSIM";
    // The database of a login that names none.
    std::string default_database = "master";
    // The certificate and key that TLS uses. Without them every client is
    // answered "encryption not supported", and one that opens with TLS is
    // turned away.
    std::shared_ptr<const tls::ServerContext> tls;
    // Only sessions encrypted from their login on are served: a client that
    // won't encrypt is refused with SQL Server's error 17835. Needs `tls`.
    bool force_encryption = false;
    // Told of logins, answers and drops (see server/observer.h); it must
    // outlive the server.
    SessionObserver* observer = nullptr;
};

// Raises the soft limit on open files to the hard one, and returns the
// limit now in force.
std::size_t raise_file_limit();
// Descriptors the process needs besides its connections (the database and
// its journal, standard streams, the listener, the io_context's own).
constexpr std::size_t kReservedFiles = 64;

// Listens, serves until SIGINT or SIGTERM, then returns 0 (non-zero when it
// can't listen). The first line on standard output is exactly
// "messim listening on HOST:PORT" with the port actually bound (port 0 picks
// a free one), flushed at once. Request log lines go to standard error.
// `also`, when given, runs after that line with the stop signals blocked
// (threads it starts inherit that) and before the wait: the place to start
// what serves beside the server; false from it stops the server with a
// non-zero return.
int serve(const Options& options, Backend& backend, const std::function<bool()>& also = {});

// The same server, started and stopped by its owner (for tests and tools).
class Server {
public:
    // `log` receives one line per request; it must outlive the server.
    Server(const Options& options, Backend& backend, std::ostream& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; returns the port bound. Throws
    // std::system_error when it can't listen.
    std::uint16_t start();
    // Stops accepting, lets running batches finish, closes every connection.
    void stop();
    // Logins waiting for their password check to begin.
    std::size_t queued_logins() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace messim::server
