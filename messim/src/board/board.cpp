/*
 * Serves the board's page, its JSON documents, a live event stream and the fault controls over
 * HTTP, all from one thread that runs the io_context. An accepted socket becomes an HttpSession,
 * which reads a request, has respond() answer it and reads the next; a GET of /events instead
 * moves the socket into an EventStream. A timer runs poll(), which collects changes from the
 * activity and the database and broadcasts them to the open streams. Handlers run one after
 * another on that thread, so the connection count and the stream set need no lock.
 */
#include "board/board.h"

#include <unistd.h>

#include <cstddef>  // the standard library's configuration macros before Boost's
#include <algorithm>
#include <deque>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "board/access.h"
#include "board/line_watch.h"
#include "board/page.h"
#include "mesdb/fault_rules.h"
#include "report/json.h"
#include "report/state.h"

namespace messim::board {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// What one client can cost the board.
constexpr std::size_t kMaxHttpConnections = 64;
constexpr std::size_t kMaxEventStreams = 16;
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBodyBytes = 8 * 1024;
constexpr std::size_t kMaxUnsentEvents = 512;  // a stream this far behind is closed
constexpr std::chrono::seconds kIdleTimeout{30};
constexpr std::size_t kMaxResultsAsked = 5000;
constexpr std::size_t kDefaultResults = 500;
constexpr std::chrono::milliseconds kTickInterval{1000};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string machine_name() {
    char name[256] = {};
    // The last byte is left out of the call, so a name cut short still ends in a zero.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The value of `key` in an application/x-www-form-urlencoded text, decoded;
// nullopt when it is absent.
std::optional<std::string> form_field(std::string_view form, std::string_view key) {
    auto decode = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out.push_back(' ');
            } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                // A % without two hex digits after it stays as it is, so a malformed escape
                // doesn't fail the request.
                out.push_back(s[i]);
            }
        }
        return out;
    };
    while (!form.empty()) {
        std::size_t amp = form.find('&');
        std::string_view pair = form.substr(0, amp);
        std::size_t eq = pair.find('=');
        // Names are compared decoded, and the first match wins. In "a=1&b" the pair b has no
        // equals sign, so its value is the empty string, not nullopt.
        if (decode(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        form.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::int64_t> form_number(std::string_view form, std::string_view key) {
    std::optional<std::string> text = form_field(form, key);
    if (!text || text->empty()) return std::nullopt;
    std::size_t used = 0;
    // stoll throws when the text has no number or one too large, but stops quietly at trailing
    // text: "12x" uses 2 of 3 characters and is refused below. respond() turns all of these into a
    // 400.
    std::int64_t value = std::stoll(*text, &used);
    if (used != text->size()) throw std::invalid_argument(std::string(key) + " is not a whole number");
    return value;
}

}  // namespace

class EventStream;

struct Board::Impl {
    Impl(const Options& o, mesdb::Store& s, const std::string& path, Activity& a)
        : options(o), store(s), db_path(path), activity(a), machine(machine_name()), acceptor(loop),
          poll_timer(loop) {
        if (options.control) token = make_token();
    }

    void accept();
    void poll();
    void broadcast(const std::string& event_body);
    Response respond(const Request& request);
    Response state_document(std::string_view target);
    Response control(const Request& request, std::string_view path);
    Response unit_document(std::string_view query);

    Options options;
    // Held by reference, as is the activity: both must outlive the board.
    mesdb::Store& store;
    std::string db_path;
    Activity& activity;
    std::string token;
    std::string machine;
    std::uint16_t port = 0;
    // The loop's thread alone touches these; they outlive the loop, whose
    // last handlers hold connections.
    std::size_t connections = 0;
    std::unordered_set<std::shared_ptr<EventStream>> streams;
    net::io_context loop{1};
    tcp::acceptor acceptor;
    net::steady_timer poll_timer;
    std::optional<LineWatch> watch;  // made on the loop's thread, used there only
    std::chrono::steady_clock::time_point next_tick;
    std::thread thread;
    bool started = false;
};

namespace {

Response plain(const Request& request, http::status status, std::string text) {
    Response res{status, request.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text) + "\n";
    return res;
}

void common_headers(Response& res) {
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
}

}  // namespace

// One subscriber of /events: the events written in order, a bounded queue
// of them waiting, closed when the client goes or falls too far behind.
// Runs on the board's loop only.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(beast::tcp_stream stream, Board::Impl& board) : stream_(std::move(stream)), board_(board) {}

    void start(unsigned version) {
        // The write goes on after start() returns, so the header and its serializer live on the
        // heap, kept alive by the handler.
        auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, version);
        res->set(http::field::content_type, "text/event-stream; charset=utf-8");
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
        // Takes away the 30 second deadline that the HTTP read set on this socket, or a stream
        // with little to say would be cut off.
        stream_.expires_never();
        // Set before the header goes out, so that a push in the meantime only queues its event;
        // two writes at once could mix their bytes.
        writing_ = true;
        http::async_write_header(stream_, *serializer,
                                 [self = shared_from_this(), res, serializer](beast::error_code ec, std::size_t) {
                                     self->writing_ = false;
                                     if (ec) return self->close();
                                     self->write_next();
                                 });
        // The client sends nothing more; a read ends when it goes away.
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code) {
            self->close();
        });
    }

    void push(const std::shared_ptr<const std::string>& event) {
        if (closed_) return;
        // The event being written still sits at the front, so it counts among the 512. A client
        // that stops reading is cut off here instead of making the queue grow without end.
        if (queue_.size() >= kMaxUnsentEvents) return close();
        queue_.push_back(event);
        if (!writing_) write_next();
    }

    void close() {
        // The read wait, a failed write, a full queue and stop() can all lead here; the flag keeps
        // the connection count from going down twice.
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
        queue_.clear();
        // Gives back the place counted in accept(), which the HttpSession left to this stream by
        // setting handed_over_.
        --board_.connections;
        board_.streams.erase(shared_from_this());
    }

private:
    void write_next() {
        if (closed_ || queue_.empty()) return;
        writing_ = true;
        // One event is on its way at a time, and it leaves the queue only when written, as the
        // buffer points into its string.
        net::async_write(stream_, net::buffer(*queue_.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->writing_ = false;
                             if (ec) return self->close();
                             if (!self->queue_.empty()) self->queue_.pop_front();
                             self->write_next();
                         });
    }

    beast::tcp_stream stream_;
    Board::Impl& board_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    bool closed_ = false;
};

namespace {

// One HTTP connection: requests read one at a time, each answered before
// the next is read; /events turns it into an EventStream.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Board::Impl& board) : stream_(std::move(socket)), board_(board) {}
    ~HttpSession() {
        // An HTTP connection gives up its place when the last handler holding it is gone; after a
        // hand-over the EventStream does that in close().
        if (!handed_over_) --board_.connections;
    }

    void read() {
        // A parser takes one message only, so each request gets a new one. buffer_ is kept, as it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxBodyBytes);
        // The deadline holds until it is set again, so these 30 seconds cover the answer's write
        // as well as the read.
        stream_.expires_after(kIdleTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

private:
    void on_read(beast::error_code ec) {
        if (ec) {  // the end of the stream, a timeout, a request too large
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        Request request = parser_->release();
        // Only the exact target /events with an allowed Host opens a stream; with another Host the
        // request falls through to respond(), which refuses it.
        if (request.method() == http::verb::get && request.target() == "/events" &&
            host_allowed(std::string(request[http::field::host]), board_.port, board_.machine)) {
            if (board_.streams.size() >= kMaxEventStreams) {
                return write(plain(request, http::status::service_unavailable, "too many event streams open"));
            }
            handed_over_ = true;
            auto stream = std::make_shared<EventStream>(std::move(stream_), board_);
            board_.streams.insert(stream);
            stream->start(request.version());
            return;
        }
        Response res = board_.respond(request);
        res.keep_alive(request.keep_alive());
        // Sets the length from the body, so the body must be final by now. Without a length the
        // client could tell the answer's end only by the connection closing.
        res.prepare_payload();
        write(std::move(res));
    }

    void write(Response res) {
        auto shared = std::make_shared<Response>(std::move(res));
        http::async_write(stream_, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
            // need_eof() is true when the answer ends with the connection, as it does without
            // keep-alive; otherwise the same connection goes on to its next request.
            if (ec || shared->need_eof()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kMaxHeaderBytes + kMaxBodyBytes};
    std::optional<http::request_parser<http::string_body>> parser_;
    Board::Impl& board_;
    bool handed_over_ = false;
};

}  // namespace

void Board::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // stop() closes the acceptor, which ends this chain; after any other error the next accept
        // is started all the same.
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            // With 64 connections open, event streams included, a new one is closed without an
            // answer.
            if (connections >= kMaxHttpConnections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                ++connections;
                std::make_shared<HttpSession>(std::move(socket), *this)->read();
            }
        }
        accept();
    });
}

// The body must start with its opening brace, which substr(1) drops: {"type": "tick"} goes out as
// data: {"version": V, "sent_ms": T, "type": "tick"}. It needs at least one member, or the comma
// put before it would be left hanging.
void Board::Impl::broadcast(const std::string& body) {
    // Every event as the stream sends it; the body is a JSON object, which
    // gets the version and the time it left here first.
    // An event is one data line: the line breaks between a document's
    // members go (JSON strings hold none; theirs are escaped).
    std::string line = "data: {\"version\": " + std::to_string(report::kStateVersion) +
                       ", \"sent_ms\": " + std::to_string(unix_ms()) + ", " + body.substr(1);
    std::replace(line.begin(), line.end(), '\n', ' ');
    auto event = std::make_shared<const std::string>(std::move(line) + "\n\n");
    // A copy, since push() may close a stream that is too far behind, and close() erases it from
    // streams, which would break a loop over the set itself.
    std::vector<std::shared_ptr<EventStream>> all(streams.begin(), streams.end());
    for (auto& stream : all) stream->push(event);
}

void Board::Impl::poll() {
    try {
        // If this throws, watch stays empty and the next poll tries again.
        if (!watch) watch.emplace(store, db_path);
        for (const std::string& e : activity.take_events()) broadcast(e);
        for (const std::string& e : watch->poll()) broadcast(e);
        auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            // Counted from now, so a tick falls on the first poll at least a second after the
            // last: polls about 400 ms apart give one at 0 and the next at about 1200 ms.
            next_tick = now + kTickInterval;
            broadcast("{\"type\": \"tick\", \"stations\": " + activity.stations_json() +
                      ", \"rates\": " + activity.rates_json() + "}");
        }
    } catch (const std::exception& e) {
        // A busy or locked database is looked at again at the next poll.
        broadcast("{\"type\": \"problem\", \"text\": " + report::json_string(e.what()) + "}");
    }
    // Armed again after a caught failure too, and only once the work is done, so polls never
    // overlap however long one takes.
    poll_timer.expires_after(options.poll_interval);
    poll_timer.async_wait([this](beast::error_code ec) {
        if (!ec) poll();
    });
}

Response Board::Impl::state_document(std::string_view target) {
    std::size_t limit = kDefaultResults;
    if (std::size_t q = target.find("?limit="); q != std::string_view::npos) {
        // strtoull reads up to the first character that isn't a digit, so ?limit=50&x gives 50; a
        // request for 9000 is cut to 5000.
        limit = std::min<std::size_t>(std::strtoull(std::string(target.substr(q + 7)).c_str(), nullptr, 10),
                                      kMaxResultsAsked);
    }
    std::ostringstream out;
    report::write_state_json(out, store, report::section_names(), limit,
                             {{"stations", activity.stations_json()},
                              {"rates", activity.rates_json()},
                              {"board", std::string("{\"control\": ") + (options.control ? "true" : "false") +
                                            ", \"results_held\": " + std::to_string(limit) + "}"}});
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = out.str();
    return res;
}

Response Board::Impl::unit_document(std::string_view query) {
    std::string serial = form_field(query, "serial").value_or("");
    std::string out = "{\"version\": " + std::to_string(report::kStateVersion) + ", \"unit\": ";
    report::Records units = report::records(store, "units", 0);
    std::string unit = "null";
    for (std::size_t i = 0; i < units.rows.size(); ++i) {
        // Column 0 is read as optional text, and a null never equals the serial. With no match,
        // unit stays the JSON null and the answer is still a 200.
        if (std::get<std::optional<std::string>>(units.rows[i][0]) == serial) unit = report::record_json(units, i);
    }
    out += unit + ", \"results\": [";
    // All of them, newest first: the unit's, oldest first.
    report::Records results = report::records(store, "results", 0);
    bool first = true;
    // Counts down without the unsigned index passing below zero inside the loop: with 3 rows the
    // body sees 2, 1 and 0.
    for (std::size_t i = results.rows.size(); i-- > 0;) {
        if (std::get<std::optional<std::string>>(results.rows[i][2]) != serial) continue;
        out += (first ? "\n    " : ",\n    ") + report::record_json(results, i);
        first = false;
    }
    out += "]}\n";
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = std::move(out);
    return res;
}

// Runs after respond() has checked the Host, the control option, the Origin and the token. It
// checks none of them itself, so a new caller would have to do so first.
Response Board::Impl::control(const Request& request, std::string_view path) {
    const std::string& form = request.body();
    std::optional<std::string> procedure = form_field(form, "procedure");
    std::optional<std::string> kind = form_field(form, "kind");
    if (!procedure || procedure->empty()) return plain(request, http::status::bad_request, "procedure is needed");
    std::string proc = mesdb::procedure_name(*procedure);
    if (path == "/control/clear") {
        std::optional<std::string> only = kind && !kind->empty() ? kind : std::nullopt;
        std::size_t n = store.clear_faults(proc, only);
        return plain(request, http::status::ok, std::to_string(n) + " fault(s) cleared on " + proc);
    }
    if (!kind || kind->empty()) return plain(request, http::status::bad_request, "kind is needed");
    mesdb::Fault fault{proc, *kind, form_number(form, "ms"), form_number(form, "number"), form_number(form, "code"),
                     form_field(form, "text")};
    if (std::string problem = mesdb::fault_problem(fault); !problem.empty()) {
        return plain(request, http::status::bad_request, problem);
    }
    store.set_fault(fault);
    return plain(request, http::status::ok, "fault " + *kind + " set on " + proc);
}

Response Board::Impl::respond(const Request& request) {
    std::string host(request[http::field::host]);
    // Comes before the method or path is looked at, so a refused request reads nothing from the
    // database.
    if (!host_allowed(host, port, machine)) {
        Response res = plain(request, http::status::forbidden, "this board answers only to its own address");
        common_headers(res);
        return res;
    }
    std::string_view target = request.target();
    std::string_view path = target.substr(0, target.find('?'));
    Response res;
    try {
        if (request.method() == http::verb::get || request.method() == http::verb::head) {
            if (path == "/" || path == "/index.html") {
                res = Response{http::status::ok, request.version()};
                res.set(http::field::content_type, "text/html; charset=utf-8");
                // The page is one file: its own script and style, nothing from elsewhere.
                res.set("Content-Security-Policy",
                        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                        "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                        "frame-ancestors 'none'");
                res.body() = std::string(kPage, kPageSize);
            } else if (path == "/state.json") {
                res = state_document(target);
            } else if (path == "/unit.json") {
                // Without a query, path.size() + 1 lies past the end and substr would throw; min()
                // gives an empty query instead. /unit.json?serial=A1 leaves serial=A1.
                res = unit_document(target.substr(std::min(target.size(), path.size() + 1)));
            } else {
                res = plain(request, http::status::not_found, "no such page");
            }
            if (request.method() == http::verb::head) res.body().clear();
        } else if (request.method() == http::verb::post && (path == "/control/fault" || path == "/control/clear")) {
            std::string origin(request[http::field::origin]);
            std::string presented(request["X-Board-Token"]);
            // No token is made while the control is off, so this test has to come before the
            // comparison with it.
            if (!options.control) {
                res = plain(request, http::status::forbidden, "the control is off (serve --board-control)");
            } else if (!origin_allowed(origin, host)) {
                res = plain(request, http::status::forbidden, "changes come only from the board's own page");
            } else if (!token_matches(presented, token)) {
                res = plain(request, http::status::forbidden, "no valid control token");
            } else {
                res = control(request, path);
            }
        } else if (request.method() == http::verb::post) {
            res = plain(request, http::status::forbidden, "nothing to change here");
        } else {
            res = plain(request, http::status::method_not_allowed, "GET only");
            res.set(http::field::allow, "GET, HEAD");
        }
    } catch (const std::logic_error& e) {  // a field that isn't a number, or out of range
        // The invalid_argument and out_of_range that form_number() can throw are both logic
        // errors, so they are answered as a bad request; other standard exceptions fall to the 500
        // below.
        res = plain(request, http::status::bad_request, e.what());
    } catch (const std::exception& e) {
        res = plain(request, http::status::internal_server_error, e.what());
    }
    // The JSON documents are built as HTTP/1.1 whatever the client spoke; this puts the request's
    // version in.
    res.version(request.version());
    common_headers(res);
    return res;
}

// "8080" and ":8080" both get the default host, and a bracketed IPv6 host is split off at the last
// colon and loses its brackets. The host isn't checked here: start() throws if it isn't an IP
// address.
void parse_address(const std::string& text, Options& options) {
    std::string host = "127.0.0.1", port = text;
    if (std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty()) host = "127.0.0.1";
    }
    // At most 5 digits reach stoul, so it can't overflow; 99999 gets that far and fails the range
    // test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
        throw std::invalid_argument("--board takes HOST:PORT with a port of 0..65535 (0 for a free one), not " + text);
    }
    options.host = host;
    options.port = static_cast<std::uint16_t>(std::stoul(port));
}

Board::Board(const Options& options, mesdb::Store& store, const std::string& db_path, Activity& activity)
    : impl_(std::make_unique<Impl>(options, store, db_path, activity)) {}

Board::~Board() { stop(); }

const std::string& Board::token() const { return impl_->token; }

std::uint16_t Board::start() {
    Impl& b = *impl_;
    tcp::endpoint endpoint(net::ip::make_address(b.options.host), b.options.port);
    b.acceptor.open(endpoint.protocol());
    b.acceptor.set_option(net::socket_base::reuse_address(true));
    b.acceptor.bind(endpoint);
    b.acceptor.listen(net::socket_base::max_listen_connections);
    // With port 0 the system picks one, and only here is it known. Hosts are compared with it, so
    // it must be set before the loop runs.
    b.port = b.acceptor.local_endpoint().port();
    b.accept();
    net::post(b.loop, [&b] { b.poll(); });
    // Reached only when opening, binding and listening worked; if one of them throws, there is no
    // thread and stop() has nothing to join.
    b.started = true;
    b.thread = std::thread([&b] { b.loop.run(); });
    return b.port;
}

void Board::stop() {
    Impl& b = *impl_;
    if (!b.started) return;
    // A second call, such as the destructor's after an explicit stop(), then returns above instead
    // of joining twice.
    b.started = false;
    net::post(b.loop, [&b] {
        beast::error_code ignored;
        b.acceptor.close(ignored);
        b.poll_timer.cancel();
        std::vector<std::shared_ptr<EventStream>> all(b.streams.begin(), b.streams.end());
        for (auto& stream : all) stream->close();
        // Makes run() return without waiting for handlers still pending, so idle connections don't
        // hold up the join.
        b.loop.stop();
    });
    // Waits for the loop's thread, so stop() must not be called from a handler on it.
    b.thread.join();
}

}  // namespace messim::board
