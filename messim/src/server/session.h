// One client connection: owns its socket, reads messages, hands logins to
// the login pool, runs batches, writes the answers, honours
// Delay and Disconnect, and cancels on ATTENTION. Keeps itself alive through
// shared_from_this() while any read, write, timer or backend call is pending.
// start(), shutdown() and shutdown_not_logged_in() may be called from any
// thread; every other member function runs on the thread of the socket's
// event loop, which runs on one thread only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "protocol/packet.h"
#include "protocol/tokens.h"
#include "server/asio.h"
#include "server/log.h"
#include "server/login_queue.h"
#include "server/login_sweep.h"
#include "server/request_pool.h"
#include "server/server.h"
#include "server/session_state.h"
#include "tls/channel.h"

namespace messim::server {

class Session;

// What the sessions of one server share. It outlives every session: the
// server declares it before the event loops and the login pool, whose
// handlers hold sessions.
struct ServerState {
    ServerState(const Options& o, Backend& b, LoginQueue& l, RequestPool& q, RequestLog& r)
        : options(o), backend(b), logins(l), requests(q), log(r) {}

    const Options& options;
    Backend& backend;
    LoginQueue& logins;  // password checks, apart from the batches
    RequestPool& requests;  // the requests, apart from the sockets
    RequestLog& log;
    std::atomic<std::size_t> connections{0};
    // Set when the server stops: requests not yet started are not started.
    std::atomic<bool> stopping{false};

    // Adds a new session to the live ones, as not logged in (closing the
    // one that has waited longest when they are over their budget); false
    // once close_all() has begun (the session is then to close at once).
    bool add(const std::shared_ptr<Session>& session);
    // The session has logged in: no longer counted against the budget of
    // those that haven't.
    void logged_in(Session* session);
    void remove(Session* session);
    // Takes one of the options.max_connections logged-in places; false
    // when they are all taken.
    bool reserve_place();
    void release_place();
    // Stops further sessions from being added and closes every live one
    // (each on its own event loop).
    void close_all();

private:
    void stop_waiting(Session* session);  // under mutex_

    std::atomic<std::size_t> places_{0};
    std::mutex mutex_;
    bool closing_ = false;
    std::unordered_map<const Session*, std::weak_ptr<Session>> sessions_;
    std::list<Session*> not_logged_in_;  // oldest first
    std::unordered_map<std::string, std::size_t> waiting_from_;  // not_logged_in_ counted by address
};

// What the sessions of one event loop share: used on the loop's thread,
// but for `sessions`, which the acceptor reads to pick a loop. It outlives
// the loop's sessions; its login sweep (a timer on the loop) goes before
// the loop does.
struct EventLoop {
    EventLoop(asio::io_context& c, std::chrono::milliseconds login_timeout) : context(c) {
        login_sweep.emplace(c, login_timeout);
    }
    asio::io_context& context;
    std::atomic<std::size_t> sessions{0};
    std::optional<LoginSweep> login_sweep;  // its sessions not logged in yet
};

class Session : public std::enable_shared_from_this<Session> {
    friend struct ServerState;

public:
    // `peer`: the client's address, as the accept gave it; `loop`: the
    // socket's event loop, whose sessions count this one while it lives.
    Session(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, EventLoop& loop,
            ServerState& context);
    ~Session();
    // Begins serving on the session's event loop; called once, by the acceptor.
    void start();
    // Closes the connection from any thread; what is running is dropped.
    void shutdown();
    // The same, unless it has logged in by the time the close runs.
    void shutdown_not_logged_in();

private:
    void begin();
    void login_timed_out();
    void stop_login_deadline();
    // Waits on the loop for what the client sends next.
    void do_read();
    // Reads what the client has sent, if anything, here and now (without a
    // turn of the loop for the read's completion); else waits for it as
    // do_read().
    void read_now();
    void on_read(const asio::error_code& ec, std::size_t n);
    // Takes in one read's bytes (or its error); false when the connection
    // is closed or closing because of them.
    bool take_read(const asio::error_code& ec, std::size_t n);
    // Takes in TDS bytes in the clear: the messages they complete are
    // served; false when they close the connection.
    bool take_tds(const std::uint8_t* data, std::size_t size);
    // Serves the messages a read completed (moved out of `messages`).
    void on_messages(std::vector<protocol::ClientMessage>& messages);
    void process_next();
    void handle(SessionState::Step step);
    void check_login(protocol::Login7 login);
    void on_login_checked(const protocol::Login7& login, LoginVerdict verdict);
    // Answers a login that the password checks have no room or no time
    // for with error 17189, and closes.
    void refuse_login_busy(const std::string& why);
    using Request = std::variant<std::string, std::vector<RpcCall>, TransactionRequest>;
    // Runs the request on this loop when the backend is sure it can't wait
    // (see BackendSession::is_quick), on the request pool otherwise.
    void run_request(Request request, protocol::Reset reset);
    bool quick(const Request& request);
    static BatchReply internal_error(const std::exception& e);
    void on_request_done(BatchReply reply, std::vector<protocol::ReplySegment> segments);
    void on_reply(BatchReply reply, std::vector<protocol::ReplySegment> segments);
    void send_segment();
    // The request's log line, and the observer told, with "disconnected" or
    // "cancelled" as the outcome when it ended so.
    void answered(const char* outcome);
    void finish_request();
    void cancel_request();
    void send(protocol::Bytes bytes);
    void queue_write(protocol::Bytes bytes);
    // Writes the lines the loop's turn has kept, before an answer leaves.
    void flush_log();
    void start_write();
    void close();

    asio::ip::tcp::socket socket_;
    std::string peer_address_;  // without the port: the logins' queue is per address
    EventLoop& loop_;
    ServerState& context_;
    SessionState state_;
    tls::Channel channel_;  // plain TDS, or TLS as the client and PRELOGIN agree
    protocol::MessageAssembler assembler_;
    // Left unset: a read fills what it hands on.
    std::array<std::uint8_t, 8192> read_buffer_;
    // Its place in the loop's login sweep until it logs in or closes.
    std::optional<LoginSweep::Entry> login_deadline_;
    // For a reply's Delay: made at the first, as few replies have one.
    std::optional<asio::steady_timer> delay_timer_;

    // Requests wait here while an earlier one is answered.
    // At most limits::kMaxQueuedRequests, taken from the front.
    std::vector<protocol::ClientMessage> queued_;
    // Running: the request is on the request pool, its backend session
    // with it (a quick request, run on the loop, is never seen Running).
    enum class Stage { Idle, CheckingLogin, Running, Replying };
    Stage stage_ = Stage::Idle;
    bool attention_pending_ = false;  // ATTENTION came while Running
    std::uint64_t request_id_ = 0;  // tells a stale delay timer from the current request

    // The reply being sent, segment by segment.
    std::vector<protocol::ReplySegment> segments_;
    std::size_t next_segment_ = 0;
    std::optional<protocol::MessageWriter> writer_;
    BatchReply reply_;
    std::chrono::steady_clock::time_point started_;

    // The database side of this connection (its transaction, its prepared
    // statements), made at its first request; destroying it undoes what
    // the connection left uncommitted.
    std::unique_ptr<BackendSession> backend_session_;

    // At most limits::kMaxUnsentAnswers, taken from the front; the bytes
    // of the first stay where they are while it is written.
    std::vector<protocol::Bytes> write_queue_;
    std::size_t front_sent_ = 0;  // of the first in write_queue_, what a send at once took
    // Answers made since the last read began, sent or not (see queue_write).
    std::size_t answers_since_read_ = 0;
    bool writing_ = false;
    bool close_after_write_ = false;
    bool closed_ = false;
    bool peer_closed_ = false;  // the client closed its side: nothing is left to read

    // Its entry in the context's list of sessions not logged in, guarded by
    // the context's mutex.
    std::optional<std::list<Session*>::iterator> waiting_;
    bool holds_place_ = false;  // one of max_connections is this session's
    // Its password check while it waits in the login queue.
    std::optional<std::uint64_t> login_ticket_;
    bool large_requests_ = false;  // it was sent a request of kLargeRequestBytes or more
};

}  // namespace messim::server
