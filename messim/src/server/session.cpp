#include "server/session.h"

#include <algorithm>
#include <charconv>

#include "freed_memory.h"
#include "messim_limits.h"
#include "protocol/tokens.h"
#include "server/observer.h"

namespace messim::server {

using protocol::Bytes;

namespace {

void append_number(std::string& out, long long value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The client's address as text: dotted decimal, written here for IPv4 (as
// inet_ntop writes it, at a fraction of the cost), Asio's text otherwise.
std::string address_text(const asio::ip::address& address) {
    if (!address.is_v4()) return address.to_string();
    std::string text;
    text.reserve(15);
    for (unsigned char part : address.to_v4().to_bytes()) {
        if (!text.empty()) text += '.';
        append_number(text, part);
    }
    return text;
}

std::string peer_text(const std::string& address, const asio::ip::tcp::endpoint& endpoint) {
    std::string text;
    text.reserve(address.size() + 6);
    text += address;
    text += ':';
    append_number(text, endpoint.port());
    return text;
}

// The request's log line: who, which procedures with which arguments, what
// they returned, what errors came back, how long it took.
void append_request_line(std::string& out, const SessionInfo& info, const BatchReply& reply,
                         std::chrono::steady_clock::duration took, const char* outcome) {
    out += info.peer;
    out += " login=\"";
    append_printable(out, info.login);
    out += "\" database=\"";
    append_printable(out, info.database);
    out += '"';
    if (reply.calls.empty()) out += " proc=-";
    for (const ProcCall& call : reply.calls) {
        out += " proc=";
        append_printable(out, call.procedure);
        out += " args=(";
        for (std::size_t i = 0; i < call.arguments.size(); ++i) {
            if (i) out += ", ";
            append_printable(out, call.arguments[i]);
        }
        out += ") return=";
        if (call.return_code) {
            append_number(out, *call.return_code);
        } else {
            out += '-';
        }
    }
    bool first = true;
    for (const Event& e : reply.events) {
        if (const auto* m = std::get_if<Message>(&e); m && m->is_error) {
            out += first ? " errors=" : ",";
            append_number(out, m->number);
            first = false;
        }
    }
    // Milliseconds to the microsecond, rounded: "duration=1.234ms".
    long long micros = (std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() + 500) / 1000;
    out += " duration=";
    append_number(out, micros / 1000);
    const int fraction = static_cast<int>(micros % 1000);
    const char decimals[4] = {'.', static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                              static_cast<char>('0' + fraction % 10)};
    out.append(decimals, sizeof decimals);
    out += "ms";
    if (outcome != nullptr) {
        out += ' ';
        out += outcome;
    }
}

// Logs the request's line, made in a buffer the thread keeps for the purpose.
void log_request(RequestLog& log, const SessionInfo& info, const BatchReply& reply,
                 std::chrono::steady_clock::duration took, const char* outcome) {
    thread_local std::string line;
    line.clear();
    append_request_line(line, info, reply, took, outcome);
    log.line(line);
    // One that grew large is let go.
    if (line.capacity() > 64 * 1024) std::string().swap(line);
}

using limits::kMaxQueuedRequests;
using limits::kMaxUnsentAnswers;

// A request this large makes the connection's close give freed memory back.
constexpr std::size_t kLargeRequestBytes = 256 * 1024;

}  // namespace

Session::Session(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, EventLoop& loop,
                 ServerState& context)
    : socket_(std::move(socket)),
      peer_address_(address_text(peer.address())),
      loop_(loop),
      context_(context),
      state_(context.options, peer_text(peer_address_, peer)),
      channel_(context.options.tls),
      assembler_(protocol::MessageAssembler::Limits{protocol::kMaxPacketSize, context.options.max_request_bytes,
                                                    limits::kMaxDiscardedRequestBytes}) {
    ++context_.connections;
    ++loop_.sessions;
}

Session::~Session() {
    context_.remove(this);
    if (holds_place_) context_.release_place();
    --loop_.sessions;
    --context_.connections;
    if (large_requests_) {
        // What its large requests left behind (parameters, prepared
        // statements) goes back to the system with the connection.
        backend_session_.reset();
        give_back_freed_memory();
    }
}

bool ServerState::add(const std::shared_ptr<Session>& session) {
    std::shared_ptr<Session> evicted;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        sessions_.emplace(session.get(), session);
        session->waiting_ = not_logged_in_.insert(not_logged_in_.end(), session.get());
        ++waiting_from_[session->peer_address_];
        if (not_logged_in_.size() > std::max<std::size_t>(1, options.max_pending_logins)) {
            // The oldest of an address with the most waiting goes, so that
            // connections from one address can't push out another's.
            std::size_t most = 0;
            for (const auto& [address, count] : waiting_from_) most = std::max(most, count);
            Session* oldest = *std::find_if(not_logged_in_.begin(), not_logged_in_.end(), [&](const Session* s) {
                return waiting_from_.at(s->peer_address_) == most;
            });
            stop_waiting(oldest);
            // Gone already when its destructor waits for this lock.
            if (auto it = sessions_.find(oldest); it != sessions_.end()) evicted = it->second.lock();
        }
    }
    if (evicted) evicted->shutdown_not_logged_in();
    return true;
}

void ServerState::stop_waiting(Session* session) {
    if (session->waiting_) {
        not_logged_in_.erase(*session->waiting_);
        session->waiting_.reset();
        auto count = waiting_from_.find(session->peer_address_);
        if (--count->second == 0) waiting_from_.erase(count);
    }
}

void ServerState::logged_in(Session* session) {
    std::lock_guard lock(mutex_);
    stop_waiting(session);
}

void ServerState::remove(Session* session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
    stop_waiting(session);
}

bool ServerState::reserve_place() {
    std::size_t taken = places_.load();
    do {
        if (taken >= options.max_connections) return false;
    } while (!places_.compare_exchange_weak(taken, taken + 1));
    return true;
}

void ServerState::release_place() { --places_; }

void ServerState::close_all() {
    // Taken out under the lock, used and let go outside it: the last
    // reference to a session may be one of these, and its destructor takes
    // the lock too. A session started after this sees `closing_` and closes
    // itself.
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (auto& [raw, weak] : sessions_) {
            if (auto session = weak.lock()) live.push_back(std::move(session));
        }
    }
    for (auto& session : live) session->shutdown();
}

void Session::shutdown() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Session::shutdown_not_logged_in() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->closed_ || self->state_.phase() == SessionState::Phase::LoggedIn) return;
        if (self->stage_ == Stage::CheckingLogin) {
            // It has sent its login: it hears why it isn't served.
            if (self->login_ticket_ && self->context_.logins.cancel(*self->login_ticket_)) self->login_ticket_.reset();
            self->refuse_login_busy("not logged in yet, and newer connections need the place");
            return;
        }
        self->context_.log.line(self->state_.info().peer +
                                " closed: not logged in, and newer connections need the place");
        self->close();
    });
}

void Session::start() {
    // Counted at once, in the order of arrival, so that the connection that
    // has waited longest is known; served from its event loop.
    bool added = context_.add(shared_from_this());
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), added] {
        if (added) {
            self->begin();
        } else {
            self->close();
        }
    });
}

void Session::begin() {
    if (closed_) return;  // made room for a newer connection already
    // No Nagle delay, and keep-alive, so that a station that vanished
    // without closing is found out in time. Linux gives an accepted socket
    // the listener's options, which the server sets; elsewhere they are set
    // here.
#if !defined(__linux__)
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
#endif
    // Sends are tried at once, in the handler that makes the answer (see
    // queue_write); a socket in non-blocking mode makes a send the kernel
    // can't take return would_block instead of waiting. Asio's own
    // asynchronous operations need the mode too, so this costs nothing
    // more.
    asio::error_code nonblocking;
    socket_.non_blocking(true, nonblocking);
    if (nonblocking) {
        close();
        return;
    }
    login_deadline_ = loop_.login_sweep->add([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->login_deadline_.reset();
            self->login_timed_out();
        }
    });
    // The login is usually here by now.
    read_now();
}

void Session::login_timed_out() {
    if (closed_ || state_.phase() == SessionState::Phase::LoggedIn) return;
    if (login_ticket_) {
        // A client that has sent its login hears why it isn't served; a
        // check already running is let finish, and answers.
        if (context_.logins.cancel(*login_ticket_)) {
            login_ticket_.reset();
            refuse_login_busy("its password check did not start within the login timeout");
        }
        return;
    }
    context_.log.line(state_.info().peer + " closed: no login within the login timeout");
    close();
}

void Session::stop_login_deadline() {
    if (login_deadline_) {
        loop_.login_sweep->remove(*login_deadline_);
        login_deadline_.reset();
    }
}

void Session::do_read() {
    answers_since_read_ = 0;
    socket_.async_read_some(asio::buffer(read_buffer_), [self = shared_from_this()](const asio::error_code& ec,
                                                                                   std::size_t n) {
        if (self->closed_) return;
        RequestLog::Turn::Hold hold;
        self->on_read(ec, n);
    });
}

void Session::read_now() {
    answers_since_read_ = 0;
    asio::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(read_buffer_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        do_read();
        return;
    }
    RequestLog::Turn::Hold hold;
    on_read(ec, n);
}

void Session::on_read(const asio::error_code& ec, std::size_t n) {
    // The next read waits on the loop from here, so that ATTENTION and a
    // close are seen while a request runs.
    if (take_read(ec, n) && !closed_ && !close_after_write_) do_read();
}

bool Session::take_read(const asio::error_code& ec, std::size_t n) {
    if (ec) {
        if (ec == asio::error::eof) peer_closed_ = true;
        // The usual sign of a client that doesn't trust the certificate.
        if (channel_.in_handshake()) {
            context_.log.line(state_.info().peer + " closed by the client during the TLS handshake");
        }
        close();
        return false;
    }
    if (channel_.passes_through(read_buffer_.data(), n)) return take_tds(read_buffer_.data(), n);
    tls::Channel::Received in = channel_.receive(read_buffer_.data(), n);
    if (in.tls_started) {
        if (channel_.strict()) state_.opened_with_tls();
        context_.log.line(state_.info().peer + " TLS " + channel_.description());
    }
    if (in.tls_skipped) state_.tls_skipped();
    if (!in.failure.empty()) context_.log.line(state_.info().peer + " closed: " + in.failure);
    // After the lines that tell of it, as every answer.
    queue_write(std::move(in.reply));
    if (in.closed) {
        close();
        return false;
    }
    if (!in.failure.empty()) {
        close_after_write_ = true;
        if (!writing_) close();
        return false;
    }
    return take_tds(in.plain.data(), in.plain.size());
}

bool Session::take_tds(const std::uint8_t* data, std::size_t size) {
    // In the vector the thread's last read used, which keeps its room (a
    // read served within this one finds it taken, and makes its own).
    thread_local std::vector<protocol::ClientMessage> spare;
    std::vector<protocol::ClientMessage> messages = std::move(spare);
    messages.clear();
    try {
        assembler_.feed(data, size, messages);
    } catch (const protocol::MessageTooLarge& e) {
        // Past what is read and thrown away: the client, still sending,
        // may see the close before the error.
        context_.log.line(state_.info().peer + " closed: " + e.what());
        if (state_.phase() == SessionState::Phase::LoggedIn) {
            send(state_.error_reply(50000, Severity{20},
                                    "The request is larger than this server accepts (" +
                                        std::to_string(context_.options.max_request_bytes) + " bytes)."));
        }
        close_after_write_ = true;
        if (!writing_) close();
        return false;
    } catch (const protocol::ProtocolError& e) {
        context_.log.line(state_.info().peer + " closed: malformed input: " + e.what());
        close();
        return false;
    }
    on_messages(messages);
    messages.clear();
    spare = std::move(messages);
    return true;
}

void Session::on_messages(std::vector<protocol::ClientMessage>& messages) {
    for (auto& m : messages) {
        large_requests_ = large_requests_ || m.payload.size() >= kLargeRequestBytes;
        if (m.type == protocol::PacketType::Attention && state_.phase() == SessionState::Phase::LoggedIn) {
            if (stage_ == Stage::Replying) {
                cancel_request();
            } else if (stage_ == Stage::Running) {
                // Its waits end now; DONE_ATTN follows when it is back.
                attention_pending_ = true;
                backend_session_->interrupt().raise();
            } else {
                // Nothing left to cancel: the client still waits for DONE_ATTN.
                auto w = state_.reply_writer();
                w.write(state_.attention_done());
                w.finish();
                send(w.take());
            }
            continue;
        }
        if (queued_.size() >= kMaxQueuedRequests) {
            context_.log.line(state_.info().peer + " closed: too many requests sent without waiting for answers");
            close();
            return;
        }
        queued_.push_back(std::move(m));
    }
    process_next();
}

void Session::process_next() {
    // The next request waits until the last answer has left: a client that
    // sends without reading is held back instead of piling up answers here.
    while (stage_ == Stage::Idle && !writing_ && !queued_.empty() && !closed_ && !close_after_write_) {
        protocol::ClientMessage m = std::move(queued_.front());
        queued_.erase(queued_.begin());
        SessionState::Step step;
        try {
            step = state_.on_message(std::move(m));
        } catch (const protocol::ProtocolError& e) {
            context_.log.line(state_.info().peer + " closed: malformed input: " + e.what());
            close();
            return;
        }
        handle(std::move(step));
    }
}

void Session::handle(SessionState::Step step) {
    if (!step.log.empty()) context_.log.line(step.log);
    send(std::move(step.send));
    // After the PRELOGIN answer, which went out in the clear.
    if (step.start_tls != protocol::TlsUse::None) {
        channel_.expect_handshake(step.start_tls == protocol::TlsUse::LoginOnly);
    }
    if (step.close) {
        close_after_write_ = true;
        if (!writing_) close();
        return;
    }
    bool request = step.batch || step.rpc || step.transaction;
    if ((step.login || request) && context_.stopping.load()) {
        close();
        return;
    }
    if (step.login) check_login(std::move(*step.login));
    if (step.batch) run_request(std::move(*step.batch), step.reset);
    if (step.rpc) run_request(std::move(*step.rpc), step.reset);
    if (step.transaction) run_request(*step.transaction, step.reset);
}

void Session::check_login(protocol::Login7 login) {
    if (!context_.reserve_place()) {
        // Refused before the password is looked at, as SQL Server does.
        handle(state_.refuse_login(17809, Severity{20},
                                   "Could not connect because the maximum number of '" +
                                       std::to_string(context_.options.max_connections) +
                                       "' user connections has already been reached.",
                                   "the maximum of logged-in connections is reached"));
        return;
    }
    holds_place_ = true;
    // A password recognised from memory is answered here and now; any other
    // goes to the login pool for the full check.
    bool recognised = false;
    try {
        recognised = context_.backend.recognise_login(login.user_name, login.password);
    } catch (const std::exception&) {
        recognised = false;
    }
    if (recognised) {
        LoginVerdict verdict;
        verdict.credentials_ok = true;
        verdict.database_ok = login.database.empty() || context_.backend.has_database(state_.requested_database(login));
        protocol::wipe(login.password);
        on_login_checked(login, verdict);
        return;
    }
    stage_ = Stage::CheckingLogin;
    // The password is wiped when the last holder lets the login go: after
    // the check, or with a check dropped before it ran.
    std::shared_ptr<protocol::Login7> shared(new protocol::Login7(std::move(login)), [](protocol::Login7* l) {
        protocol::wipe(l->password);
        delete l;
    });
    std::string database = state_.requested_database(*shared);
    LoginQueue::Check check;
    check.run = [self = shared_from_this(), shared, database] {
        LoginVerdict verdict;
        try {
            verdict.credentials_ok = self->context_.backend.verify_login(shared->user_name, shared->password);
            // The default database is always there; a named one must exist.
            verdict.database_ok = verdict.credentials_ok &&
                                  (shared->database.empty() || self->context_.backend.has_database(database));
        } catch (const std::exception& e) {
            self->context_.log.line(self->state_.info().peer + " login check failed: " + printable(e.what()));
            verdict = LoginVerdict{};
        }
        protocol::wipe(shared->password);
        asio::post(self->socket_.get_executor(), [self, shared, verdict] {
            self->login_ticket_.reset();
            if (self->closed_) return;
            RequestLog::Turn::Hold hold;
            self->stage_ = Stage::Idle;
            self->on_login_checked(*shared, verdict);
            self->process_next();
        });
    };
    check.refuse = [self = shared_from_this(), shared] {
        protocol::wipe(shared->password);
        asio::post(self->socket_.get_executor(), [self] {
            self->login_ticket_.reset();
            if (self->closed_) return;
            self->refuse_login_busy("newer logins from other addresses took its place in the password checks");
        });
    };
    login_ticket_ = context_.logins.push(peer_address_, std::move(check));
    if (!login_ticket_) {
        protocol::wipe(shared->password);
        refuse_login_busy("the password checks are full");
    }
}

void Session::refuse_login_busy(const std::string& why) {
    stage_ = Stage::Idle;
    if (holds_place_) {
        holds_place_ = false;
        context_.release_place();
    }
    handle(state_.refuse_login(17189, Severity{16},
                               "SQL Server failed with error code 0xc0000000 to spawn a thread to process a new login "
                               "or connection. Check the SQL Server error log and the Windows event logs for "
                               "information about possible related problems.",
                               why));
}

void Session::on_login_checked(const protocol::Login7& login, LoginVerdict verdict) {
    SessionState::Step step = state_.login_checked(login, verdict);
    if (state_.phase() == SessionState::Phase::LoggedIn) {
        stop_login_deadline();
        context_.logged_in(this);
        if (SessionObserver* observer = context_.options.observer) {
            const SessionInfo& info = state_.info();
            observer->logged_in(reinterpret_cast<std::uintptr_t>(this),
                                {info.peer, info.login, info.database, state_.version().name(), login.library_name,
                                 login.host_name, login.app_name, login.client_pid});
        }
    } else {
        holds_place_ = false;
        context_.release_place();
    }
    handle(std::move(step));
}

void Session::run_request(Request request, protocol::Reset reset) {
    started_ = std::chrono::steady_clock::now();
    ++request_id_;
    stage_ = Stage::Running;
    attention_pending_ = false;
    // A session not yet opened has nothing to reset.
    const bool reset_backend = reset != protocol::Reset::None && backend_session_;
    try {
        if (!backend_session_) backend_session_ = context_.backend.open_session(state_.info());
    } catch (const std::exception& e) {
        on_request_done(internal_error(e), {});
        return;
    }
    backend_session_->interrupt().clear();
    if (reset == protocol::Reset::None && !large_requests_ && quick(request)) {
        // Small and sure not to wait: answered here, without two hand-offs
        // between this loop and the pool.
        BatchReply reply;
        try {
            if (const auto* sql = std::get_if<std::string>(&request)) {
                reply = backend_session_->run_batch(*sql);
            } else {
                reply = backend_session_->run_rpc(std::get<std::vector<RpcCall>>(request));
            }
        } catch (const std::exception& e) {
            reply = internal_error(e);
        }
        on_request_done(std::move(reply), {});
        return;
    }
    // On a thread of the request pool: the backend may wait there (for a
    // unit another transaction holds) while this loop serves its other
    // sockets. The backend session is the pool's until the answer is back.
    context_.requests.post([self = shared_from_this(), request = std::move(request), reset, reset_backend,
                            version = state_.version()] {
        const std::string& server_name = self->context_.options.server_name;
        BatchReply reply;
        std::vector<Event> reset_told;
        try {
            BackendSession& backend = *self->backend_session_;
            if (reset_backend) reset_told = backend.reset(reset == protocol::Reset::KeepingTransaction);
            if (const auto* sql = std::get_if<std::string>(&request)) {
                reply = backend.run_batch(*sql);
            } else if (const auto* calls = std::get_if<std::vector<RpcCall>>(&request)) {
                reply = backend.run_rpc(*calls);
            } else {
                reply = backend.run_transaction_request(std::get<TransactionRequest>(request));
            }
        } catch (const std::exception& e) {
            reply = internal_error(e);
        }
        reply.events.insert(reply.events.begin(), std::make_move_iterator(reset_told.begin()),
                            std::make_move_iterator(reset_told.end()));
        auto segments = protocol::encode_reply(reply, version, server_name);
        if (reset != protocol::Reset::None) {
            protocol::TokenWriter acknowledgement(version, server_name);
            acknowledgement.env_reset_acknowledged();
            protocol::Bytes& head = segments.front().tokens;
            protocol::Bytes tokens = acknowledgement.take();
            head.insert(head.begin(), tokens.begin(), tokens.end());
        }
        asio::post(self->socket_.get_executor(), [self, reply = std::move(reply), segments = std::move(segments)]() mutable {
            RequestLog::Turn::Hold hold;
            self->on_request_done(std::move(reply), std::move(segments));
        });
    });
}

bool Session::quick(const Request& request) {
    // Asked of the backend, which knows what may wait; a transaction
    // request always goes to the pool.
    try {
        if (const auto* sql = std::get_if<std::string>(&request)) return backend_session_->is_quick(*sql);
        if (const auto* calls = std::get_if<std::vector<RpcCall>>(&request)) return backend_session_->is_quick(*calls);
    } catch (const std::exception&) {
    }
    return false;
}

BatchReply Session::internal_error(const std::exception& e) {
    // The backend promises not to throw; should it, the client gets an
    // error and the connection stays usable.
    BatchReply reply;
    reply.events = {Message::error(50000, Severity{16}, State{1}, "Internal error: " + std::string(e.what())),
                    Done{Done::Kind::Statement, true, std::nullopt}};
    return reply;
}

void Session::on_request_done(BatchReply reply, std::vector<protocol::ReplySegment> segments) {
    if (closed_) {
        log_request(context_.log, state_.info(), reply, std::chrono::steady_clock::now() - started_,
                    "dropped: the connection closed while it ran");
        return;
    }
    if (attention_pending_) {
        // ATTENTION came while it ran: what it did stays done, but the
        // client reads only DONE_ATTN.
        reply_ = std::move(reply);
        writer_.emplace(state_.reply_writer());
        stage_ = Stage::Replying;
        cancel_request();
        return;
    }
    if (segments.empty()) segments = protocol::encode_reply(reply, state_.version(), context_.options.server_name);
    on_reply(std::move(reply), std::move(segments));
}

void Session::on_reply(BatchReply reply, std::vector<protocol::ReplySegment> segments) {
    reply_ = std::move(reply);
    writer_.emplace(state_.reply_writer());
    stage_ = Stage::Replying;
    segments_ = std::move(segments);
    next_segment_ = 0;
    send_segment();
}

void Session::send_segment() {
    while (next_segment_ < segments_.size() && !closed_) {
        protocol::ReplySegment& segment = segments_[next_segment_++];
        writer_->write(segment.tokens);
        if (segment.final) {
            writer_->finish();
            answered(nullptr);
            send(writer_->take());
            finish_request();
            return;
        }
        if (const auto* delay = std::get_if<Delay>(&segment.then)) {
            writer_->flush();
            send(writer_->take());
            std::uint64_t id = request_id_;
            if (!delay_timer_) delay_timer_.emplace(socket_.get_executor());
            delay_timer_->expires_after(delay->duration);
            delay_timer_->async_wait([self = shared_from_this(), id](const asio::error_code& ec) {
                if (ec || self->closed_ || id != self->request_id_ || self->stage_ != Stage::Replying) return;
                RequestLog::Turn::Hold hold;
                self->send_segment();
            });
            return;
        }
        if (std::holds_alternative<Disconnect>(segment.then)) {
            writer_->flush();
            answered("disconnected");
            send(writer_->take());
            close_after_write_ = true;
            if (!writing_) close();
            return;
        }
    }
}

void Session::answered(const char* outcome) {
    auto took = std::chrono::steady_clock::now() - started_;
    log_request(context_.log, state_.info(), reply_, took, outcome);
    if (SessionObserver* observer = context_.options.observer) {
        observer->answered(reinterpret_cast<std::uintptr_t>(this), reply_, took);
    }
}

void Session::cancel_request() {
    if (delay_timer_) delay_timer_->cancel();
    writer_->write(state_.attention_done());
    writer_->finish();
    answered("cancelled");
    send(writer_->take());
    finish_request();
}

void Session::finish_request() {
    segments_.clear();
    writer_.reset();
    reply_ = BatchReply{};
    stage_ = Stage::Idle;
    ++request_id_;
    process_next();
}

void Session::send(Bytes bytes) {
    if (bytes.empty() || closed_) return;
    // Encrypted here, in the order the packets are made.
    queue_write(channel_.send(std::move(bytes)));
}

void Session::queue_write(Bytes bytes) {
    if (bytes.empty() || closed_) return;
    // Answers sent at once wait in the kernel's buffers, not here: those made
    // since the last read began count as unsent too, or a client could fill
    // those buffers before the bound is seen.
    if (std::max(write_queue_.size(), answers_since_read_) >= kMaxUnsentAnswers) {
        // Only a client that sends ATTENTION after ATTENTION without reading
        // gets here; its answers would otherwise pile up without end.
        context_.log.line(state_.info().peer + " closed: the client does not read its answers");
        close();
        return;
    }
    ++answers_since_read_;
    if (!writing_ && write_queue_.empty()) {
        // Sent here and now, without a turn of the loop for its completion;
        // only what the kernel doesn't take waits for an asynchronous write.
        flush_log();
        asio::error_code ec;
        std::size_t sent = socket_.write_some(asio::buffer(bytes), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            close();
            return;
        }
        if (ec) sent = 0;
        if (sent == bytes.size()) return;
        front_sent_ = sent;
    }
    write_queue_.push_back(std::move(bytes));
    if (!writing_) {
        flush_log();
        start_write();
    }
}

void Session::flush_log() {
    // The lines this turn of the loop has logged go first (see RequestLog::Turn).
    if (RequestLog::Turn* turn = RequestLog::Turn::current()) turn->flush();
}

void Session::start_write() {
    if (closed_) return;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(write_queue_.front()) + front_sent_,
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                          self->writing_ = false;
                          if (ec || self->closed_) {
                              self->close();
                              return;
                          }
                          RequestLog::Turn::Hold hold;
                          self->write_queue_.erase(self->write_queue_.begin());
                          self->front_sent_ = 0;
                          if (!self->write_queue_.empty()) {
                              self->flush_log();
                              self->start_write();
                          } else if (self->close_after_write_) {
                              self->close();
                          } else {
                              self->process_next();
                          }
                      });
}

void Session::close() {
    if (closed_) return;
    closed_ = true;
    // The client that sees the close finds the lines that tell of it.
    flush_log();
    SessionObserver* observer = context_.options.observer;
    if (observer && state_.phase() == SessionState::Phase::LoggedIn) observer->dropped(reinterpret_cast<std::uintptr_t>(this));
    asio::error_code ignored;
    // A client that has closed its side has been told all it will be: the
    // close alone ends the connection.
    if (!peer_closed_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    stop_login_deadline();
    if (delay_timer_) delay_timer_->cancel();
    queued_.clear();
    // A request that waits for another connection needn't wait any more.
    if (stage_ == Stage::Running) backend_session_->interrupt().raise();
    // A password check not begun is not worth its Argon2id.
    if (login_ticket_ && context_.logins.cancel(*login_ticket_)) {
        login_ticket_.reset();
        context_.log.line(state_.info().peer + " closed before its password check began");
    }
}

}  // namespace messim::server
