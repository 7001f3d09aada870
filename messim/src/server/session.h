// One client connection: owns its socket, reads messages, hands logins and
// batches to the worker pool, writes the answers, honours Delay and
// Disconnect, and cancels on ATTENTION. Keeps itself alive through
// shared_from_this() while any read, write, timer or backend call is pending.
// All its handlers run on the socket's strand.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <vector>

#include "backend.h"
#include "protocol/packet.h"
#include "protocol/tokens.h"
#include "server/log.h"
#include "server/server.h"
#include "server/session_state.h"

namespace messim::server {

class Session;

// What the sessions of one server share.
struct SessionContext {
    SessionContext(const Options& o, Backend& b, asio::thread_pool& w, RequestLog& l)
        : options(o), backend(b), workers(w), log(l) {}

    const Options& options;
    Backend& backend;
    asio::thread_pool& workers;
    RequestLog& log;
    std::atomic<std::size_t> connections{0};
    // Set when the server stops: requests not yet started are not started.
    std::atomic<bool> stopping{false};
    // The live sessions, so that stopping can close them.
    std::mutex sessions_mutex;
    std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;

    // Closes every session (each on its own strand).
    void close_all();
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(asio::ip::tcp::socket socket, SessionContext& context);
    ~Session();
    void start();
    // Closes the connection from any thread; what is running is dropped.
    void shutdown();

private:
    void do_read();
    void on_messages(std::vector<protocol::ClientMessage> messages);
    void process_next();
    void handle(SessionState::Step step);
    void check_login(protocol::Login7 login);
    using Request = std::variant<std::string, std::vector<RpcCall>, TransactionRequest>;
    void run_request(Request request);
    void on_reply(BatchReply reply, std::vector<protocol::ReplySegment> segments);
    void send_segment();
    void finish_request();
    void cancel_request();
    void send(protocol::Bytes bytes);
    void do_write();
    void close();

    asio::ip::tcp::socket socket_;
    SessionContext& context_;
    SessionState state_;
    protocol::MessageAssembler assembler_;
    std::array<std::uint8_t, 8192> read_buffer_{};
    asio::steady_timer login_timer_;
    asio::steady_timer delay_timer_;

    // Requests wait here while an earlier one is answered.
    std::deque<protocol::ClientMessage> queued_;
    enum class Stage { Idle, CheckingLogin, RunningBatch, Replying };
    Stage stage_ = Stage::Idle;
    bool cancelled_ = false;        // ATTENTION arrived for the request in progress
    std::uint64_t request_id_ = 0;  // tells a stale backend answer from the current one

    // The reply being sent, segment by segment.
    std::vector<protocol::ReplySegment> segments_;
    std::size_t next_segment_ = 0;
    std::optional<protocol::MessageWriter> writer_;
    BatchReply reply_;
    std::chrono::steady_clock::time_point started_;

    // The database side of this connection, made at its first request and
    // used only by the worker that runs the request in progress.
    std::shared_ptr<BackendSession> backend_session_;

    std::deque<protocol::Bytes> write_queue_;
    bool writing_ = false;
    bool close_after_write_ = false;
    bool closed_ = false;
};

}  // namespace messim::server
